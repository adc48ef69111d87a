/*
 * Implements StorageProvider over S3 with libcurl when NORVEX_HAVE_CURL is defined; otherwise
 * stubs report no support and throw. Each public operation builds a URL from the base that the
 * constructor sets. It then calls send, which holds a mutex, retries and calls perform to
 * configure and run one transfer on a single reused curl handle. Finally it maps the HTTP status
 * to a result or to fail's Error. list pages through ListObjectsV2 by continuation token and
 * strips the location prefix from each key. The handle is created on the first request and freed
 * by the destructor.
 */
#include "storage/s3_provider.h"

#include "common/error.h"

#ifdef NORVEX_HAVE_CURL
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#endif

namespace norvex::storage {

#ifndef NORVEX_HAVE_CURL

// The build without libcurl: s3_supported says no, and make_s3_provider always throws.
bool s3_supported() { return false; }

std::unique_ptr<StorageProvider> make_s3_provider(const S3Location&, const S3Options&) {
  throw Error(kS3NeedsFeature);
}

#else

namespace {

constexpr int kAttempts = 4;  // the first try and 3 retries
// Keys asked for per ListObjectsV2 page; list sends as many requests as there are pages.
constexpr std::uint32_t kListPageKeys = 1000;

// curl_global_init must run before any easy handle is made; call_once runs it once even when
// providers are built on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
  long status = 0;
  std::string body;
};

// The body being uploaded and how much of it curl has read so far; on_seek moves the offset back
// when curl rewinds.
struct UploadState {
  ByteView data;
  std::size_t offset = 0;
};

// Returning the full chunk size tells curl it was taken; any other count would make curl abort the
// transfer.
std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// Copies at most size * n bytes and returns 0 at the end of the body. Example: a 5000-byte body
// read into a 4096-byte buffer gives 4096, then 904, then 0.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<UploadState*>(user);
  const std::size_t left = up->data.size() - up->offset;
  const std::size_t take = std::min(left, size * n);
  if (take != 0) std::memcpy(buffer, up->data.data() + up->offset, take);
  up->offset += take;
  return take;
}

// Only absolute seeks within the body are accepted; curl calls this to rewind when it has to send
// the body again.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > up->data.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  up->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The headers of one request, freed when it goes.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // On failure curl_slist_append returns null and leaves the old list intact, so the destructor
  // still frees it.
  void add(const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

class S3Provider final : public StorageProvider {
 public:
  S3Provider(S3Location location, S3Options options)
      : loc_(std::move(location)), opt_(std::move(options)) {
    global_init();
    if (opt_.endpoint.empty()) {
      base_ = "https://" + loc_.bucket + ".s3." + opt_.region + ".amazonaws.com/";
    } else {
      base_ = opt_.endpoint + "/" + loc_.bucket + "/";
    }
    sigv4_ = "aws:amz:" + opt_.region + ":s3";
  }

  ~S3Provider() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  Bytes read(const std::string& name) const override {
    const Response r = send("GET", object_url(name), nullptr, false);
    if (r.status != 200) fail("GET", name, r);
    return Bytes(r.body.begin(), r.body.end());
  }

  void write(const std::string& name, ByteView data) override {
    const Response r = send("PUT", object_url(name), &data, false);
    if (r.status != 200) fail("PUT", name, r);
  }

  // Sends the PUT with If-None-Match: *, so it succeeds only when no object has that key.
  bool create_if_absent(const std::string& name, ByteView data) override {
    const Response r = send("PUT", object_url(name), &data, true);
    if (r.status == 200) return true;
    // 412: the object exists. 409: a concurrent conditional write of the same key won.
    if (r.status == 412 || r.status == 409) return false;
    fail("PUT (If-None-Match: *)", name, r);
  }

  std::vector<std::string> list(const std::string& prefix) const override {
    std::vector<std::string> names;
    // The argument is a prefix of names. With location prefix "data", list("log") asks for
    // "data/log", and list("") asks for "data/", which lists everything below it.
    const std::string key_prefix = loc_.prefix.empty() ? prefix : loc_.key(prefix);
    std::string token;
    do {
      const std::string url =
          bucket_url() + "?" + list_objects_query(key_prefix, token, kListPageKeys);
      const Response r = send("GET", url, nullptr, false);
      if (r.status != 200) fail("LIST", key_prefix, r);
      ListPage page = parse_list_page(r.body);
      for (std::string& key : page.keys) names.push_back(loc_.name(key));
      // A finished page leaves token empty, which ends the loop.
      token = page.truncated ? page.next_token : std::string();
    } while (!token.empty());
    return names;
  }

  void remove(const std::string& name) override {
    const Response r = send("DELETE", object_url(name), nullptr, false);
    // S3 answers 204 whether or not the key existed; some servers say 404 for a missing one.
    if (r.status != 204 && r.status != 200 && r.status != 404) fail("DELETE", name, r);
  }

  bool exists(const std::string& name) const override {
    const Response r = send("HEAD", object_url(name), nullptr, false);
    if (r.status == 200) return true;
    if (r.status == 404) return false;
    fail("HEAD", name, r);
  }

  std::uint64_t size(const std::string& name) const override {
    curl_off_t length = -1;
    // Passing length makes perform read Content-Length; it stays -1 when the response had none.
    const Response r = send("HEAD", object_url(name), nullptr, false, &length);
    if (r.status != 200) fail("HEAD", name, r);
    if (length < 0) throw Error("S3 HEAD " + what(name) + " gave no Content-Length");
    return static_cast<std::uint64_t>(length);
  }

 private:
  std::string what(const std::string& name) const {
    return "s3://" + loc_.bucket + "/" + loc_.key(name);
  }

  // Drops base_'s trailing '/' so the ListObjectsV2 query attaches directly to the bucket URL.
  std::string bucket_url() const { return base_.substr(0, base_.size() - 1); }

  std::string object_url(const std::string& name) const {
    // The key is encoded with '/' kept, so its segments remain path segments.
    return base_ + aws_uri_encode(loc_.key(name), true);
  }

  [[noreturn]] void fail(const std::string& method, const std::string& name,
                         const Response& r) const {
    // A 404 on an object gets "(no such object)" added; LIST errors name the prefix followed by
    // '*'.
    if (r.status == 404 && method != "LIST") {
      throw Error(s3_error_text(method, what(name), r.status, r.body) + " (no such object)");
    }
    throw Error(s3_error_text(
        method, method == "LIST" ? "s3://" + loc_.bucket + "/" + name + "*" : what(name), r.status,
        r.body));
  }

  // Sends one request, retrying transient failures. A connection failure that outlasts the
  // retries throws Error with curl's text.
  Response send(const char* method, const std::string& url, const ByteView* body,
                bool if_none_match, curl_off_t* content_length = nullptr) const {
    // The lock is held across every retry and pause, which serializes all use of curl_ across
    // threads.
    std::lock_guard lock(mutex_);
    std::string last_error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // Pauses 200, 400 and 800 ms before the three retries.
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
      Response r;
      const CURLcode rc = perform(method, url, body, if_none_match, r, content_length);
      if (rc != CURLE_OK) {
        last_error = curl_easy_strerror(rc);
        continue;
      }
      // Only 5xx and 429 are retried; every other status, 4xx included, goes back at once for the
      // caller to judge.
      if (r.status >= 500 || r.status == 429) {
        last_error = s3_error_text(method, url_path(url), r.status, r.body);
        continue;
      }
      return r;
    }
    // url_path leaves out the query, and with it any continuation token.
    throw Error("S3 " + std::string(method) + " " + url_path(url) + " failed after " +
                std::to_string(kAttempts) + " attempts: " + last_error);
  }

  std::string url_path(const std::string& url) const {
    const std::size_t q = url.find('?');
    return q == std::string::npos ? url : url.substr(0, q);
  }

  CURLcode perform(const char* method, const std::string& url, const ByteView* body,
                   bool if_none_match, Response& r, curl_off_t* content_length) const {
    // The handle is created on the first request. Later requests reset its options, which keeps
    // libcurl's open connections and caches for reuse.
    if (curl_ == nullptr) {
      curl_ = curl_easy_init();
      if (curl_ == nullptr) throw Error("S3: curl_easy_init failed");
    } else {
      curl_easy_reset(curl_);
    }
    CURL* c = curl_;
    // headers and upload must outlive curl_easy_perform below, which reads through the pointers
    // given to it.
    HeaderList headers;
    headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    if (!opt_.session_token.empty()) headers.add("x-amz-security-token: " + opt_.session_token);
    if (if_none_match) headers.add("If-None-Match: *");
    UploadState upload;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    // The key id and secret go to curl as user name and password, which CURLOPT_AWS_SIGV4 uses to
    // sign the request.
    curl_easy_setopt(c, CURLOPT_USERNAME, opt_.access_key_id.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, opt_.secret_access_key.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts, which matters with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer: less than 1 byte/s for 60 s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (std::strcmp(method, "PUT") == 0) {
      // PUT needs a body; write and create_if_absent always pass one.
      upload.data = *body;
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &upload);
      // A known size makes curl send Content-Length rather than a chunked body.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl signs every header given here, so "Expect:" (which removes its own
      // 100-continue header on large bodies) cannot be: a server that never answers 100 costs
      // this wait instead.
      curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 300L);
    } else if (std::strcmp(method, "HEAD") == 0) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(method, "DELETE") == 0) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      // The status is read only after a completed transfer; after a curl error it stays 0 and send
      // retries.
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
      if (content_length != nullptr) {
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, content_length);
      }
    }
    return rc;
  }

  S3Location loc_;
  S3Options opt_;
  std::string base_;  // ends with "/"
  std::string sigv4_;
  // One connection, reused; requests are serialized.
  mutable std::mutex mutex_;
  // Created on first use by perform, a const method, hence mutable; freed in the destructor.
  mutable CURL* curl_ = nullptr;
};

}  // namespace

bool s3_supported() { return true; }

std::unique_ptr<StorageProvider> make_s3_provider(const S3Location& location,
                                                  const S3Options& options) {
  return std::make_unique<S3Provider>(location, options);
}

#endif

}  // namespace norvex::storage
