// The s3:// storage provider: the six provider operations on an S3 bucket below a key prefix,
// sent with libcurl and signed by it (SigV4). Built when CMake finds libcurl
// (NORVEX_HAVE_CURL); without it make_s3_provider throws the "needs the cloud feature" error.
//
// Requests: path-style (<endpoint>/<bucket>/<key>) when an endpoint is given, else
// virtual-hosted style on https://<bucket>.s3.<region>.amazonaws.com. Every request carries
// x-amz-content-sha256: UNSIGNED-PAYLOAD (the body is not hashed; S3 refuses a signed request
// without the header) and, with a session token, x-amz-security-token. Keys are encoded as the
// canonical request needs (s3_protocol.h). Connection failures, HTTP 5xx and 429 are retried
// up to 3 more times with a growing pause; every other failure throws Error with the method,
// the key, the HTTP status and S3's error code and message (never a credential).
#pragma once

#include <memory>
#include <string>

#include "storage/backend.h"
#include "storage/s3_protocol.h"

namespace norvex::storage {

// Whether this build has the s3:// provider.
bool s3_supported();

// The provider on `location`. Nothing is sent yet. Throws Error when s3 is not supported.
std::unique_ptr<StorageProvider> make_s3_provider(const S3Location& location,
                                                  const S3Options& options);

}  // namespace norvex::storage
