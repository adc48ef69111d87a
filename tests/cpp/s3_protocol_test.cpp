#include "storage/s3_protocol.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;

TEST(S3Uri, SplitsBucketAndPrefix) {
  struct Case {
    std::string uri, bucket, prefix;
  };
  // A bare bucket or a trailing slash leaves an empty prefix; inner slashes stay in the prefix.
  for (const Case& c : std::vector<Case>{{"s3://bkt", "bkt", ""},
                                         {"s3://bkt/", "bkt", ""},
                                         {"s3://my.bucket-1/db", "my.bucket-1", "db"},
                                         {"s3://bkt/a/b/c/", "bkt", "a/b/c"}}) {
    const S3Location loc = parse_s3_uri(c.uri);
    EXPECT_EQ(loc.bucket, c.bucket) << c.uri;
    EXPECT_EQ(loc.prefix, c.prefix) << c.uri;
  }
}

TEST(S3Uri, RefusesMalformedBucketsAndPrefixes) {
  // Refused: empty or two-character buckets, upper case, underscores, and prefixes with empty, "."
  // or ".." segments.
  for (const std::string uri : {"s3://", "s3://ab", "s3://Upper/x", "s3://under_score/x",
                                "s3://bkt/a//b", "s3://bkt/a/../b", "s3://bkt/./b"}) {
    const std::string e = error_of([&] { parse_s3_uri(uri); });
    // rfind at position 0 checks that the message starts with the quoted URI.
    EXPECT_EQ(e.rfind("invalid s3:// URI '" + uri + "'", 0), 0u) << e;
  }
}

TEST(S3Uri, KeysAndNamesBelowThePrefix) {
  const S3Location with{"bkt", "db/one"};
  // key joins prefix and name with one slash and name strips that prefix; an empty prefix leaves
  // both unchanged.
  EXPECT_EQ(with.key("commit-000000000001"), "db/one/commit-000000000001");
  EXPECT_EQ(with.name("db/one/gen-1/x"), "gen-1/x");
  const S3Location root{"bkt", ""};
  EXPECT_EQ(root.key("x"), "x");
  EXPECT_EQ(root.name("x"), "x");
}

TEST(S3Options, UnknownKeyAndMissingCredentialsAreNamed) {
  EXPECT_NE(error_of([] {
              // The misspelt key is reported by its exact spelling instead of being ignored.
              s3_options_from_map({{"aws_acces_key_id", "x"}});
            }).find("unknown storage option 'aws_acces_key_id'"),
            std::string::npos);
  // Either credential without the other is an error naming the missing one.
  EXPECT_NE(error_of([] {
              s3_options_from_map({{"aws_secret_access_key", "s"}});
            }).find("aws_access_key_id"),
            std::string::npos);
  const std::string no_secret = error_of([] { s3_options_from_map({{"aws_access_key_id", "k"}}); });
  EXPECT_NE(no_secret.find("aws_secret_access_key"), std::string::npos);
  const S3Options o = s3_options_from_map({{"aws_access_key_id", "k"},
                                           {"aws_secret_access_key", "s"},
                                           {"aws_endpoint", "http://127.0.0.1:9000/"}});
  EXPECT_EQ(o.region, "us-east-1");
  // The region has a default, and the endpoint loses its trailing slash.
  EXPECT_EQ(o.endpoint, "http://127.0.0.1:9000");
  // An endpoint without a scheme is rejected.
  EXPECT_THROW(s3_options_from_map({{"aws_access_key_id", "k"},
                                    {"aws_secret_access_key", "s"},
                                    {"aws_endpoint", "127.0.0.1:9000"}}),
               Error);
}

TEST(S3Encoding, EncodesAllButUnreservedCharacters) {
  // Letters, digits and "-_.~" pass through. A slash is kept only when the second argument is
  // true. Every other byte becomes upper-case %XX, one per byte.
  EXPECT_EQ(aws_uri_encode("a/b c+d=e~f_g.h-i", true), "a/b%20c%2Bd%3De~f_g.h-i");
  EXPECT_EQ(aws_uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(aws_uri_encode("\xC3\xA9", false), "%C3%A9");
}

TEST(S3Encoding, ListQueryIsSortedAndEncoded) {
  // Parameters appear in name order, with slashes in values escaped. An empty continuation token
  // is omitted, and so is max-keys when the limit is 0.
  EXPECT_EQ(list_objects_query("db/commit-", "", 1000),
            "list-type=2&max-keys=1000&prefix=db%2Fcommit-");
  EXPECT_EQ(list_objects_query("p", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=", 0),
            "continuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2Fwm36Hy4vbOwM%3D&list-type=2"
            "&prefix=p");
}

TEST(S3ListXml, ParsesKeysTokenAndEntities) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bkt</Name>
<Prefix>db/</Prefix><KeyCount>3</KeyCount><MaxKeys>3</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>db/a&amp;b&lt;c&gt;&quot;&apos;</Key><Size>3</Size></Contents>
<!-- a comment <Contents><Key>no</Key></Contents> -->
<Contents><ETag>&quot;x&quot;</ETag><Key>db/&#233;&#x4e2d;</Key></Contents>
<Contents><Key><![CDATA[db/<raw>&]]></Key></Contents>
<NextContinuationToken>tok+/=</NextContinuationToken></ListBucketResult>)";
  // Keys come from each Contents in order, whatever the child order. The commented-out Contents is
  // skipped, named and numeric entities decode to UTF-8 bytes, and CDATA is kept as written.
  const ListPage page = parse_list_page(xml);
  ASSERT_EQ(page.keys.size(), 3u);
  EXPECT_EQ(page.keys[0], "db/a&b<c>\"'");
  EXPECT_EQ(page.keys[1], "db/\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(page.keys[2], "db/<raw>&");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "tok+/=");
}

TEST(S3ListXml, LastPageAndEmptyPage) {
  const ListPage last = parse_list_page(
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key></Contents>"
      "<KeyCount>1</KeyCount></ListBucketResult>");
  EXPECT_EQ(last.keys, std::vector<std::string>{"k"});
  EXPECT_FALSE(last.truncated);
  // A self-closing element and a page without Contents give an empty key list.
  const ListPage empty = parse_list_page(
      "<ListBucketResult><KeyCount>0</KeyCount><Prefix/>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>");
  EXPECT_TRUE(empty.keys.empty());
}

TEST(S3ListXml, MalformedPagesAreErrors) {
  // Errors: an Error document, an unclosed page, a truncated page with no continuation token, an
  // unknown entity, and a Contents lacking Key.
  for (const std::string xml :
       {"<Error><Code>x</Code></Error>", "<ListBucketResult><Contents><Key>k</Key>",
        "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a&bogus;</Key></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>"}) {
    EXPECT_THROW(parse_list_page(xml), Error) << xml;
  }
}

TEST(S3Errors, TextCarriesStatusCodeAndMessage) {
  const std::string body =
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request "
      "signature we calculated does not match</Message><RequestId>1</RequestId></Error>";
  EXPECT_EQ(s3_error_text("GET", "s3://b/k", 403, body),
            "S3 GET s3://b/k failed: HTTP 403 SignatureDoesNotMatch: The request signature we "
            "calculated does not match");
  // With an empty body only the method, location and status are reported.
  EXPECT_EQ(s3_error_text("HEAD", "s3://b/k", 403, ""), "S3 HEAD s3://b/k failed: HTTP 403");
}

}  // namespace
}  // namespace norvex::storage
