#!/bin/sh
# Builds a throw-away Kerberos realm in DIR and starts an MIT KDC for it on a free loopback
# port. Creates the service principals zembra/localhost and zembra/<host name> (keytab
# DIR/server.keytab) and a user principal USER with password PASSWORD. Writes DIR/env with the variables a client or
# server process needs (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5_KTNAME, KRB5CCNAME) and the
# KDC's pid to DIR/kdc.pid; stop it with stop_kdc.sh DIR. Prints "KDC <port>" when ready.
#
#   start_kdc.sh DIR [USER [PASSWORD]]
set -eu

dir=$1
user=${2:-alice}
password=${3:-Kerb3r0s-pw}
realm=ZEMBRA.TEST
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# A free port: bind to port 0 on loopback and take what the system chose. The port is free
# again once the probe exits, so another process may take it before the KDC binds it; the
# KDC is then started again on a new port (below).
free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The client and KDC configuration for the KDC on port $1 (the database tools do not use it).
write_config() {
    cat >"$dir/krb5.conf" <<CONF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    forwardable = true
[realms]
    $realm = {
        kdc = 127.0.0.1:$1
    }
[domain_realm]
    localhost = $realm
    .localhost = $realm
CONF

    cat >"$dir/kdc.conf" <<CONF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$1
    kdc_tcp_listen = 127.0.0.1:$1
[realms]
    $realm = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        acl_file = $dir/kadm5.acl
        max_life = 1h
        max_renewable_life = 1h
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }
[logging]
    kdc = FILE:$dir/kdc.log
CONF
}

port=$(free_port)
write_config "$port"
: >"$dir/kadm5.acl"

export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
kdb5_util -r $realm create -s -P "stash-$$-$port" >"$dir/setup.log" 2>&1
kadmin.local -r $realm -q "addprinc -pw $password $user" >>"$dir/setup.log" 2>&1
# The service on localhost, and on this host's own name: a GSSAPI target "zembra@" with an
# empty host part stands for the local host.
own=$(hostname | tr 'A-Z' 'a-z')
for host in localhost $own; do
    if ! kadmin.local -r $realm -q "getprinc zembra/$host" 2>/dev/null | grep -q '^Principal:'; then
        kadmin.local -r $realm -q "addprinc -randkey zembra/$host" >>"$dir/setup.log" 2>&1
        kadmin.local -r $realm -q "ktadd -k $dir/server.keytab zembra/$host" >>"$dir/setup.log" 2>&1
    fi
done

# krb5kdc binds its sockets before it detaches and fails when the port has been taken.
attempts=0
until krb5kdc -P "$dir/kdc.pid" -r $realm >>"$dir/setup.log" 2>&1; do
    attempts=$((attempts + 1))
    if [ $attempts -ge 10 ]; then
        echo "KDC did not start on any of 10 ports; see $dir/setup.log and $dir/kdc.log" >&2
        cat "$dir/setup.log" "$dir/kdc.log" >&2 2>/dev/null
        exit 1
    fi
    port=$(free_port)
    write_config "$port"
done

# Wait until the KDC answers on its TCP port (it writes the pid file before listening).
tries=0
until /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then echo "KDC did not start; see $dir/setup.log" >&2; exit 1; fi
    sleep 0.05
done

cat >"$dir/env" <<ENV
KRB5_CONFIG=$dir/krb5.conf
KRB5_KDC_PROFILE=$dir/kdc.conf
KRB5_KTNAME=FILE:$dir/server.keytab
KRB5CCNAME=FILE:$dir/ccache
KRB5_REALM=$realm
KRB5_USER=$user
KRB5_KDC_PORT=$port
ENV
echo "KDC $port"
