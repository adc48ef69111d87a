#include "storage/s3_protocol.h"

#include <cstdio>

#include "common/error.h"

namespace norvex::storage {
namespace {

// The unreserved set of SigV4 URI encoding; aws_uri_encode writes every other byte as %XY.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The message carries the whole URI so the caller sees which input was refused.
[[noreturn]] void bad_uri(const std::string& uri, const std::string& why) {
  throw Error("invalid s3:// URI '" + uri + "': " + why);
}

// One message prefix for every parse failure, whether it comes from find_element, element_text or
// parse_list_page.
[[noreturn]] void bad_list(const std::string& why) {
  throw Error("malformed ListObjectsV2 response: " + why);
}

// Finds the next element named `tag` (its start tag) at or after `from`; returns the offset
// just past the start tag's '>' and sets `end` to the offset of its end tag. npos when none.
std::size_t find_element(std::string_view xml, std::string_view tag, std::size_t from,
                         std::size_t& end) {
  // Each pass handles one '<'. Comments and CDATA sections are skipped whole, so tag-like text
  // inside them is never matched, and tags of another name are stepped over.
  while (true) {
    const std::size_t lt = xml.find('<', from);
    if (lt == std::string_view::npos) return std::string_view::npos;
    if (xml.compare(lt, 4, "<!--") == 0) {  // a comment
      const std::size_t close = xml.find("-->", lt + 4);
      if (close == std::string_view::npos) bad_list("unterminated comment");
      from = close + 3;
      continue;
    }
    if (xml.compare(lt, 9, "<![CDATA[") == 0) {
      const std::size_t close = xml.find("]]>", lt + 9);
      if (close == std::string_view::npos) bad_list("unterminated CDATA section");
      from = close + 3;
      continue;
    }
    // The name stops at '>', '/' or whitespace, so "<Key a='1'>" and "<Key/>" both give "Key",
    // while an end tag such as "</Key>" gives an empty name and never matches.
    const std::size_t name_begin = lt + 1;
    std::size_t name_end = name_begin;
    while (name_end < xml.size() && xml[name_end] != '>' && xml[name_end] != '/' &&
           xml[name_end] != ' ' && xml[name_end] != '\t' && xml[name_end] != '\r' &&
           xml[name_end] != '\n') {
      ++name_end;
    }
    const std::size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) bad_list("unterminated tag");
    if (xml.substr(name_begin, name_end - name_begin) != tag) {
      from = gt + 1;
      continue;
    }
    // A self-closing element has empty content, so the start offset and `end` are both gt + 1.
    if (xml[gt - 1] == '/') {  // <tag/>: empty
      end = gt + 1;
      return gt + 1;
    }
    const std::string close_tag = "</" + std::string(tag);
    // The end tag matching this start tag; elements of one name do not nest in these bodies.
    std::size_t search = gt + 1;
    // A hit on "</Key" counts only when '>' or a space follows, so "</KeyCount>" is not taken as
    // the end of <Key>; the search then resumes past that hit.
    while (true) {
      const std::size_t c = xml.find(close_tag, search);
      if (c == std::string_view::npos) bad_list("element <" + std::string(tag) + "> is not closed");
      const std::size_t after = c + close_tag.size();
      if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ')) {
        end = c;
        return gt + 1;
      }
      search = after;
    }
  }
}

// The character data of an element's content: CDATA sections verbatim, the rest decoded.
std::string element_text(std::string_view content) {
  // Alternates decoded plain runs with verbatim CDATA bodies, e.g. "a&amp;<![CDATA[&x]]>" gives
  // "a&&x".
  std::string out;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::size_t cdata = content.find("<![CDATA[", i);
    if (cdata == std::string_view::npos) {
      out += xml_decode(content.substr(i));
      break;
    }
    out += xml_decode(content.substr(i, cdata - i));
    const std::size_t close = content.find("]]>", cdata + 9);
    if (close == std::string_view::npos) bad_list("unterminated CDATA section");
    out.append(content.substr(cdata + 9, close - cdata - 9));
    i = close + 3;
  }
  return out;
}

// Writes the code point as 1 to 4 UTF-8 bytes; xml_decode has already refused 0, surrogates and
// values above U+10FFFF. Example: U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// With prefix "data/v1", name "a.bin" gives "data/v1/a.bin"; an empty prefix returns the name
// unchanged.
std::string S3Location::key(const std::string& name) const {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Strips the prefix and its '/' by length alone, so "data/v1/a.bin" gives "a.bin"; a key no longer
// than the prefix gives an empty name.
std::string S3Location::name(const std::string& key) const {
  if (prefix.empty()) return key;
  return key.size() > prefix.size() ? key.substr(prefix.size() + 1) : std::string();
}

S3Location parse_s3_uri(const std::string& uri) {
  if (uri.rfind("s3://", 0) != 0) bad_uri(uri, "it does not start with s3://");
  // The bucket runs to the first '/', or to the end of the URI when there is none, because substr
  // takes npos as "to the end".
  std::string rest = uri.substr(5);
  const std::size_t slash = rest.find('/');
  S3Location loc;
  loc.bucket = rest.substr(0, slash);
  if (loc.bucket.size() < 3 || loc.bucket.size() > 63) {
    bad_uri(uri, "a bucket name has 3 to 63 characters");
  }
  for (char c : loc.bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
      bad_uri(uri, "a bucket name holds only a-z, 0-9, '.' and '-'");
    }
  }
  // Without a '/', the prefix stays empty, which is the bucket's root.
  if (slash != std::string::npos) {
    std::string prefix = rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::size_t start = 0;
    while (!prefix.empty() && start <= prefix.size()) {
      std::size_t next = prefix.find('/', start);
      if (next == std::string::npos) next = prefix.size();
      const std::string segment = prefix.substr(start, next - start);
      if (segment.empty() || segment == "." || segment == "..") {
        bad_uri(uri, "the prefix has an empty, '.' or '..' segment");
      }
      start = next + 1;
    }
    if (prefix.find('\0') != std::string::npos) bad_uri(uri, "the prefix holds a NUL byte");
    loc.prefix = std::move(prefix);
  }
  return loc;
}

// A function-local static, built on the first call; s3_options_from_map also uses it to list the
// keys in its error message.
const std::vector<std::string>& s3_option_keys() {
  static const std::vector<std::string> keys = {"aws_access_key_id", "aws_secret_access_key",
                                                "aws_session_token", "aws_region", "aws_endpoint"};
  return keys;
}

S3Options s3_options_from_map(const std::map<std::string, std::string>& options) {
  S3Options o;
  // std::map iterates in key order, so an unknown key throws at the first one in sorted order. The
  // checks after the loop run on the options as finally set.
  for (const auto& [key, value] : options) {
    if (key == "aws_access_key_id") {
      o.access_key_id = value;
    } else if (key == "aws_secret_access_key") {
      o.secret_access_key = value;
    } else if (key == "aws_session_token") {
      o.session_token = value;
    } else if (key == "aws_region") {
      // An empty region leaves the S3Options default in place.
      if (!value.empty()) o.region = value;
    } else if (key == "aws_endpoint") {
      // Trailing slashes are trimmed so the provider can append "/" + bucket without doubling the
      // slash.
      o.endpoint = value;
      while (!o.endpoint.empty() && o.endpoint.back() == '/') o.endpoint.pop_back();
    } else {
      std::string known;
      for (const std::string& k : s3_option_keys()) known += (known.empty() ? "" : ", ") + k;
      throw Error("unknown storage option '" + key + "'; the s3:// options are " + known);
    }
  }
  if (o.access_key_id.empty()) {
    throw Error("s3:// storage needs aws_access_key_id (in storage_options or AWS_ACCESS_KEY_ID)");
  }
  if (o.secret_access_key.empty()) {
    throw Error(
        "s3:// storage needs aws_secret_access_key (in storage_options or "
        "AWS_SECRET_ACCESS_KEY)");
  }
  // Only a given endpoint is checked; an empty one selects the AWS host.
  if (!o.endpoint.empty() && o.endpoint.rfind("http://", 0) != 0 &&
      o.endpoint.rfind("https://", 0) != 0) {
    throw Error("aws_endpoint must start with http:// or https://, got '" + o.endpoint + "'");
  }
  // The region goes into the host name and the SigV4 scope, so only a-z, 0-9 and '-' are allowed.
  for (char c : o.region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      throw Error("aws_region '" + o.region + "' holds characters other than a-z, 0-9 and '-'");
    }
  }
  return o;
}

// Bytes are encoded one at a time, so UTF-8 "é" (C3 A9) gives "%C3%A9", a space gives "%20", and
// "a/b" gives "a%2Fb" unless keep_slash is set.
std::string aws_uri_encode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      // c >> 4 picks the high nibble and c & 15 the low one, as upper-case hex digits.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Example: prefix "p/", no token and max_keys 1000 give "list-type=2&max-keys=1000&prefix=p%2F".
// The prefix parameter is always present, even as "prefix=".
std::string list_objects_query(const std::string& prefix, const std::string& continuation_token,
                               std::uint32_t max_keys) {
  // Sorted by parameter name: libcurl signs the query as it is given.
  std::string q;
  if (!continuation_token.empty()) {
    q += "continuation-token=" + aws_uri_encode(continuation_token, false) + "&";
  }
  q += "list-type=2";
  if (max_keys != 0) q += "&max-keys=" + std::to_string(max_keys);
  q += "&prefix=" + aws_uri_encode(prefix, false);
  return q;
}

std::string xml_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // The entity runs from '&' to the first ';'. More than 11 characters between them counts as
    // unterminated, which bounds the scan.
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      throw Error("malformed XML: an unterminated entity");
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() >= 2 && entity[0] == '#') {
      // Numeric references: "&#233;" and "&#xE9;" both give U+00E9.
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string digits(entity.substr(hex ? 2 : 1));
      if (digits.empty()) throw Error("malformed XML: an empty character reference");
      unsigned long cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          throw Error("malformed XML: a bad character reference &" + std::string(entity) + ";");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        // Checked after each digit, so a long run of digits cannot overflow cp.
        if (cp > 0x10FFFF) throw Error("malformed XML: a character reference beyond U+10FFFF");
      }
      // NUL and UTF-16 surrogate code points are refused.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        throw Error("malformed XML: a character reference to an invalid code point");
      }
      append_utf8(out, cp);
    } else {
      throw Error("malformed XML: unknown entity &" + std::string(entity) + ";");
    }
    // Moves i to the ';', and the loop's ++i steps past it.
    i = semi;
  }
  return out;
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag) {
  std::size_t end = 0;
  // Searches from offset 0, so the first element of that name at any depth is taken.
  const std::size_t begin = find_element(xml, tag, 0, end);
  if (begin == std::string_view::npos) return std::nullopt;
  return element_text(xml.substr(begin, end - begin));
}

ListPage parse_list_page(std::string_view xml) {
  std::size_t result_end = 0;
  // Only the content of <ListBucketResult> is searched, so anything outside it is ignored.
  const std::size_t result = find_element(xml, "ListBucketResult", 0, result_end);
  if (result == std::string_view::npos) bad_list("no <ListBucketResult> element");
  const std::string_view body = xml.substr(result, result_end - result);
  ListPage page;
  std::size_t from = 0;
  while (true) {
    std::size_t contents_end = 0;
    // Each search resumes at contents_end, the offset of "</Contents", so the next match lies
    // after the current element.
    const std::size_t contents = find_element(body, "Contents", from, contents_end);
    if (contents == std::string_view::npos) break;
    // <Key> is looked for only inside this <Contents>, so a <Key> from a sibling element is never
    // taken.
    std::optional<std::string> key =
        xml_element_text(body.substr(contents, contents_end - contents), "Key");
    if (!key) bad_list("a <Contents> element without <Key>");
    page.keys.push_back(std::move(*key));
    from = contents_end;
  }
  // The top-level flags: searched outside the <Contents> elements (a key cannot hold a tag,
  // its '<' is escaped, so a plain search is safe).
  const std::optional<std::string> truncated = xml_element_text(body, "IsTruncated");
  // An absent <IsTruncated>, or any text but exactly "true", counts as the last page.
  page.truncated = truncated && *truncated == "true";
  if (page.truncated) {
    std::optional<std::string> token = xml_element_text(body, "NextContinuationToken");
    // The provider's listing loop stops on an empty token, so a truncated page without one would
    // otherwise end the listing early.
    if (!token || token->empty()) bad_list("a truncated page without <NextContinuationToken>");
    page.next_token = std::move(*token);
  }
  return page;
}

std::string s3_error_text(const std::string& method, const std::string& what, long status,
                          std::string_view body) {
  std::string text = "S3 " + method + " " + what + " failed: HTTP " + std::to_string(status);
  // The body may be any text, such as an empty HEAD body or an HTML page; parse errors are
  // swallowed below.
  try {
    std::size_t end = 0;
    if (find_element(body, "Error", 0, end) != std::string_view::npos) {
      const std::optional<std::string> code = xml_element_text(body, "Code");
      const std::optional<std::string> message = xml_element_text(body, "Message");
      if (code) text += " " + *code;
      if (message) text += ": " + *message;
    }
  } catch (const Error&) {
    // An unreadable body: the status says enough.
  }
  return text;
}

}  // namespace norvex::storage
