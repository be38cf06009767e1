#!/bin/sh
# Makes the certificates the TLS tests and the demo use, in the directory given as $1:
#   ca.crt                          test root authority the tests may trust
#   server.crt / server.key         "localhost" (CN and SAN), issued by ca.crt
#   unknown_ca.crt                  a second, untrusted root authority
#   unknown_server.crt / .key       "localhost", issued by unknown_ca.crt
# Made fresh at test time so that no test authority ever ends up in the program.
set -eu

out=${1:?usage: make_certs.sh DIR}
mkdir -p "$out"
cd "$out"

cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

make_ca() {  # name, common name
    openssl req -x509 -new -config openssl.cnf -extensions ca_ext -days 2 \
        -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=$2" -keyout "$1.key" -out "$1.crt" 2>/dev/null
}

make_server() {  # name, issuing ca
    openssl req -new -config openssl.cnf \
        -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=localhost" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial \
        -extfile openssl.cnf -extensions server_ext -days 2 -out "$1.crt" 2>/dev/null
    rm -f "$1.csr"
}

make_ca ca "rudozori test CA"
make_server server ca
make_ca unknown_ca "rudozori unknown CA"
make_server unknown_server unknown_ca
