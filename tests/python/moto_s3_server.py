"""Runs moto's server for the S3 tests, checking signatures as AWS computes them.

moto 5 rebuilds the request it verifies from the URL as its web framework re-quoted it, so a
query value holding "/" (a list prefix) or a key holding "+" is canonicalized differently than
by AWS, and correctly signed requests (boto3's too) are refused. This wrapper re-encodes the
path and the query the way AWS's canonical request does before moto checks the signature.

Usage: python moto_s3_server.py PORT  (binds 127.0.0.1 only)
"""

import sys
from urllib.parse import quote, unquote

from moto.iam import access_control


def aws_canonical_target(target: str) -> str:
    path, _, query = target.partition("?")
    path = quote(unquote(path), safe="/-_.~")
    if not query:
        return path
    pairs = []
    for pair in query.split("&"):
        key, _, value = pair.partition("=")
        pairs.append((quote(unquote(key), safe="-_.~"), quote(unquote(value), safe="-_.~")))
    return path + "?" + "&".join(f"{k}={v}" for k, v in sorted(pairs))


_original_init = access_control.IAMRequestBase.__init__


def _init(self, account_id, method, path, *args, **kwargs):
    _original_init(self, account_id, method, aws_canonical_target(path), *args, **kwargs)


access_control.IAMRequestBase.__init__ = _init

if __name__ == "__main__":
    from moto.server import main

    main(["-H", "127.0.0.1", "-p", sys.argv[1]])
