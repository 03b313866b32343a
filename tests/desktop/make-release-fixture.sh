#!/bin/sh
# Makes what a test release service needs in the folder $1: a certificate authority of the test's own (ca.pem)
# with a certificate for 127.0.0.1 (cert.pem, key.pem), and a minisign key pair without a password
# (minisign.pub, minisign.key). `sign.sh` in the same folder then signs a file with that key.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Tovrin test release CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out server.csr \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 \
  -extfile server.ext 2>/dev/null
minisign -G -W -f -p minisign.pub -s minisign.key >/dev/null
cat > sign.sh <<'SIGN'
#!/bin/sh
# sign.sh FILE: prints the base64 text of FILE's minisign signature, as a release manifest carries it.
set -eu
here=$(dirname "$0")
minisign -S -s "$here/minisign.key" -m "$1" -x "$1.minisig" -t "test release" >/dev/null
base64 -w0 "$1.minisig"
SIGN
chmod +x sign.sh
