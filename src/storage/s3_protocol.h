// The parts of the S3 protocol that need no network: s3:// URIs, the options a caller passes,
// the encoding of keys and query values in a signed request, and the XML of a ListObjectsV2
// page and of an error response. The requests themselves are sent by S3Provider
// (s3_provider.h); the signature is libcurl's (SigV4), computed over the canonical forms built
// here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::storage {

// "s3://bucket/prefix": the bucket and the key prefix (without leading or trailing "/"; empty
// for the bucket's root).
struct S3Location {
  std::string bucket;
  std::string prefix;

  // The key of `name` below the prefix.
  std::string key(const std::string& name) const;
  // The name of `key` relative to the prefix (the key must lie below it).
  std::string name(const std::string& key) const;
};

// Parses an s3:// URI. Throws Error "invalid s3:// URI '<uri>': <why>" for a missing or
// malformed bucket name (3 to 63 characters of a-z, 0-9, '.', '-') or a prefix holding "//",
// "." or ".." segments.
S3Location parse_s3_uri(const std::string& uri);

// Connection settings, from the caller's storage options (the binding fills absent ones from
// the standard AWS environment variables; the core reads no environment).
struct S3Options {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
  std::string region = "us-east-1";
  // Scheme, host and port of an S3-compatible server ("http://127.0.0.1:9000"); requests then
  // use path-style addressing. Empty: https://<bucket>.s3.<region>.amazonaws.com.
  std::string endpoint;
};

// The option keys accepted, in the order they are documented.
const std::vector<std::string>& s3_option_keys();

// Builds S3Options from string options; an unknown key throws Error naming it and listing the
// accepted keys; a missing access key id or secret throws Error saying which.
S3Options s3_options_from_map(const std::map<std::string, std::string>& options);

// URI-encodes `s` as a SigV4 canonical request does: every byte except A-Z a-z 0-9 - _ . ~ is
// written %XY (upper-case hex); "/" is kept when `keep_slash`.
std::string aws_uri_encode(std::string_view s, bool keep_slash);

// The query string of a ListObjectsV2 request, in canonical form (keys sorted, values encoded):
// "continuation-token=...&list-type=2&max-keys=N&prefix=...". An empty token or a max_keys
// of 0 leaves that parameter out.
std::string list_objects_query(const std::string& prefix, const std::string& continuation_token,
                               std::uint32_t max_keys);

// One page of a ListObjectsV2 response.
struct ListPage {
  std::vector<std::string> keys;  // <Contents><Key> in order, XML entities decoded
  bool truncated = false;
  std::string next_token;  // <NextContinuationToken>, when truncated
};

// Parses a ListObjectsV2 response body. Tolerates any order of elements, attributes, an XML
// declaration, comments and CDATA; throws Error "malformed ListObjectsV2 response: <why>" for
// a body without <ListBucketResult>, an unterminated element, a truncated page without a
// continuation token, or an unknown entity.
ListPage parse_list_page(std::string_view xml);

// The text of the first element `tag` in `xml` with entities decoded, or nothing.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

// Decodes the five predefined XML entities and numeric character references (&#NN; &#xHH;).
// Throws Error for an unknown or unterminated entity.
std::string xml_decode(std::string_view text);

// The text of a failed request: "S3 <method> <what> failed: HTTP <status> <Code>: <Message>"
// from an S3 error body (just the status when the body holds no <Error>).
std::string s3_error_text(const std::string& method, const std::string& what, long status,
                          std::string_view body);

}  // namespace norvex::storage
