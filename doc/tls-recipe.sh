#!/bin/sh
# Makes a small CA and the certificates for mutual TLS on both of brantix's channels:
#
#   ca.crt, ca.key          the CA (keep ca.key off the hosts)
#   agent.crt, agent.key    the agent: server of its control port, client of the reports
#   mgmt.crt, mgmt.key      the management service: server of the reports, client of the
#                           control port (brantixctl can use it too)
#   clients.crt             the CA the agent checks its callers against ([Grpc] client_ca)
#   service-ca.crt          the CA the agent checks the report service against ([Reporter] tls_ca)
#
# Usage: tls-recipe.sh [DIR]      (default /etc/brantix/tls)
# Names: AGENT_NAME (default: hostname -f), AGENT_IP (default 127.0.0.1), MGMT_NAME (default
# mgmt.example), MGMT_IP (default 127.0.0.1). The agent's configuration then names them as the
# shipped example does: [Grpc] client_names = [MGMT_NAME], [Reporter] tls_server_name = MGMT_NAME.
set -eu
dir=${1:-/etc/brantix/tls}
agent_name=${AGENT_NAME:-$(hostname -f 2>/dev/null || hostname)}
agent_ip=${AGENT_IP:-127.0.0.1}
mgmt_name=${MGMT_NAME:-mgmt.example}
mgmt_ip=${MGMT_IP:-127.0.0.1}
mkdir -p "$dir"
cd "$dir"
umask 077

ec() { echo "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"; }
# shellcheck disable=SC2046
openssl req -x509 $(ec) -keyout ca.key -out ca.crt -days 3650 -subj /CN=brantix-ca 2>/dev/null

# sign NAME CN SUBJECT_ALT_NAMES
sign() {
  # shellcheck disable=SC2046
  openssl req $(ec) -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" \
    -days 365 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
sign agent "$agent_name" "DNS:$agent_name,IP:$agent_ip"
sign mgmt "$mgmt_name" "DNS:$mgmt_name,IP:$mgmt_ip"
cp ca.crt clients.crt
cp ca.crt service-ca.crt
chmod 644 ./*.crt
echo "made in $dir: ca.crt agent.crt agent.key mgmt.crt mgmt.key clients.crt service-ca.crt"
