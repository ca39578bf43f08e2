#!/usr/bin/env bash
# packaging/windows/sign.sh, which signs every Windows file of a release, with certificates
# and a timestamp server (openssl's, on 127.0.0.1) made for this run, on a small Windows
# program compiled here: a signed file verifies; an unsigned one, one changed after
# signing and one signed with another certificate (trusted, but not the release's) do not;
# with a timestamp server the signature carries a verified timestamp, and a signature
# without one does not count; an unreachable server fails the signing and leaves the file
# as it was.
#
#   windows_signing_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
sign=$here/../../packaging/windows/sign.sh
cd "$scratch"

certificate() {  # certificate NAME SUBJECT USAGE
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$2" -addext "extendedKeyUsage=critical,$3" \
    -keyout "$1-key.pem" -out "$1-cert.pem" 2>/dev/null
}
certificate release "/CN=Kavrel Audio (test)/O=Kavrel Audio" codeSigning
certificate other "/CN=Somebody else" codeSigning
certificate tsa "/CN=Timestamps (test)" timeStamping
cat release-cert.pem other-cert.pem tsa-cert.pem >roots.pem
printf 'int main(void) { return 0; }\n' >program.c
x86_64-w64-mingw32-gcc -o unsigned.exe program.c || { echo "FAIL mingw-w64 cannot compile" >&2; exit 1; }

release() { KRL_SIGN_CERT=release-cert.pem KRL_SIGN_KEY=release-key.pem KRL_SIGN_CAFILE=roots.pem "$@"; }
quietly() { "$@" >/dev/null 2>&1; }
not() { ! "$@"; }

cp unsigned.exe signed.exe
check "a program is signed" release "$sign" signed.exe
check "and verifies" release quietly "$sign" --verify signed.exe
check "an unsigned program does not verify" not release quietly "$sign" --verify unsigned.exe
cp signed.exe changed.exe
printf 'X' | dd of=changed.exe bs=1 seek=1100 conv=notrunc 2>/dev/null  # inside the code
check "a program changed after signing does not verify" not release quietly "$sign" --verify changed.exe
cp unsigned.exe other.exe
KRL_SIGN_CERT=other-cert.pem KRL_SIGN_KEY=other-key.pem KRL_SIGN_CAFILE=roots.pem quietly "$sign" other.exe
check "a program signed with another trusted certificate does not verify as the release's" \
  not release quietly "$sign" --verify other.exe

# An RFC 3161 timestamp server: openssl's, answering on 127.0.0.1.
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = .
serial = $scratch/tsa-serial
crypto_device = builtin
signer_cert = $scratch/tsa-cert.pem
signer_key = $scratch/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 >tsa-serial
cat >tsa.py <<'PY'
import http.server, subprocess, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[1], "-queryfile", "/dev/stdin"],
                               input=query, capture_output=True)
        self.send_response(200 if reply.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
exec 6< <(exec python3 tsa.py "$scratch/tsa.cnf")
tsa_pid=$!
cleanup_steps+=("kill $tsa_pid")
read -r -t 20 port <&6 || { echo "FAIL the timestamp server did not start" >&2; exit 1; }

cp unsigned.exe stamped.exe
stamping() { KRL_SIGN_TIMESTAMP=$1 release "${@:2}"; }
check "with a timestamp server the program is signed" stamping "http://127.0.0.1:$port" "$sign" stamped.exe
check "its signature carries a verified timestamp" bash -c \
  'osslsigncode verify -CAfile roots.pem -TSA-CAfile roots.pem -in stamped.exe | grep -q "^Timestamp Server Signature verification: ok"'
check "a signature without a timestamp does not count when a server is given" \
  not stamping "http://127.0.0.1:$port" quietly "$sign" --verify signed.exe
cp unsigned.exe unreachable.exe
before=$(sha256sum <unreachable.exe)
check "an unreachable timestamp server fails the signing" \
  not stamping http://127.0.0.1:1 quietly "$sign" unreachable.exe
check "and leaves the program as it was" [ "$(sha256sum <unreachable.exe)" = "$before" -a ! -e unreachable.exe.signing ]
finish
