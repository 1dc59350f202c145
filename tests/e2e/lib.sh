# Real peers inside a network namespace, for the end-to-end tests and the benchmarks (sourced).
#
#   e2e_check_env || { echo "skipped: $E2E_SKIP_REASON"; exit 77; }
#   e2e_begin                       # namespace, work folder, tear-down on every exit path
#   e2e_hosts "127.0.0.53 ns.test"  # /etc/hosts and /etc/resolv.conf seen inside the namespace
#   e2e_resolv 127.0.0.53
#   e2e_dns_domain alpha.test 127.0.0.10; ...; e2e_start_dns 127.0.0.53
#   e2e_start_smtp "$E2E_DIR/smtp" --listen 127.0.0.10:25 --reject bad@alpha.test
#   e2e_start_pop 127.0.0.110 zelva:secret
#   e2e_start_postfix 127.0.0.16 CERT KEY pf.test   # needs e2e_require_env /usr/sbin/postfix
#   e2e_wait tcp:127.0.0.10:25 tcp:127.0.0.110:110 dns:127.0.0.53:53:alpha.test
#   e2e_in curl ...                 # runs a command inside the namespace
#
# Every server runs in the foreground of its own process, started through `ip netns exec`
# (which execs, so the recorded PID is the server's); e2e_end stops each by that PID.
# Postfix is the exception: its master daemon goes to the background, and its PID is read from
# its queue folder.

E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_PY=/usr/bin/python3 # Debian's interpreter, which has python3-aiosmtpd
E2E_NS=""
E2E_DIR=""
E2E_PIDS=()
E2E_SKIP_REASON=""

# e2e_check_env [PROGRAM...]: returns 1 with E2E_SKIP_REASON set when this machine cannot run
# the peers (not root, no network namespaces); returns 2 with E2E_SKIP_REASON set when a needed
# program is missing (dnsmasq, Dovecot, aiosmtpd, and the PROGRAMs named).
e2e_check_env() {
  if [ "$(id -u)" -ne 0 ]; then
    E2E_SKIP_REASON="needs root to create a network namespace"
    return 1
  fi
  local probe="zp-probe-$$-$RANDOM"
  if ! ip netns add "$probe" 2>/dev/null; then
    E2E_SKIP_REASON="cannot create network namespaces here (ip netns add failed)"
    return 1
  fi
  ip netns del "$probe"
  local missing=() p
  for p in /usr/sbin/dnsmasq /usr/sbin/dovecot "$E2E_PY" "$@"; do
    [ -x "$p" ] || missing+=("$p")
  done
  "$E2E_PY" -c 'import aiosmtpd' 2>/dev/null || missing+=(python3-aiosmtpd)
  if [ ${#missing[@]} -gt 0 ]; then
    E2E_SKIP_REASON="missing ${missing[*]} (bash tools/deps.sh installs them)"
    return 2
  fi
}

# e2e_require_env [PROGRAM...]: e2e_check_env for a test script: exits 77 (skipped) when this machine cannot run the peers,
# 1 when a needed program is missing.
e2e_require_env() {
  local rc=0
  e2e_check_env "$@" || rc=$?
  if [ "$rc" = 1 ]; then
    echo "e2e skipped: $E2E_SKIP_REASON"
    exit 77
  elif [ "$rc" != 0 ]; then
    echo "e2e cannot run: $E2E_SKIP_REASON" >&2
    exit 1
  fi
}

# Creates the namespace and the work folder; installs the tear-down for every exit path.
e2e_begin() {
  E2E_NS="zp-e2e-$$-$RANDOM"
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zp-e2e.XXXXXX")
  chmod 755 "$E2E_DIR" # Dovecot's unprivileged processes walk into it
  trap e2e_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  ip netns add "$E2E_NS"
  ip -n "$E2E_NS" link set lo up
  mkdir -p "/etc/netns/$E2E_NS"
  e2e_hosts
  e2e_resolv 127.0.0.53
}

# Stops every server by its PID, then anything still inside the namespace (only processes
# started here live there), deletes the namespace, its /etc/netns folder and the work folder.
e2e_end() {
  local rc=$?
  trap - EXIT INT TERM HUP
  local pid i
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in $(seq 50); do
    local alive=0
    for pid in "${E2E_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${E2E_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$E2E_NS" ]; then
    for pid in $(ip netns pids "$E2E_NS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$E2E_NS" 2>/dev/null || true
    rm -rf "/etc/netns/${E2E_NS:?}"
  fi
  if [ -n "$E2E_DIR" ] && [ -z "${E2E_KEEP:-}" ]; then
    rm -rf "${E2E_DIR:?}"
  elif [ -n "$E2E_DIR" ]; then
    echo "e2e: kept $E2E_DIR" >&2
  fi
  E2E_PIDS=()
  E2E_NS=""
  exit "$rc"
}

# The namespace's /etc/hosts: localhost plus the given "ADDRESS NAME..." lines.
e2e_hosts() {
  {
    echo "127.0.0.1 localhost $(uname -n)"
    local line
    for line in "$@"; do echo "$line"; done
  } >"/etc/netns/$E2E_NS/hosts"
}

# The namespace's /etc/resolv.conf: the given name servers.
e2e_resolv() {
  local a
  for a in "$@"; do echo "nameserver $a"; done >"/etc/netns/$E2E_NS/resolv.conf"
}

# Runs a command inside the namespace.
e2e_in() { ip netns exec "$E2E_NS" "$@"; }

# e2e_spawn NAME CMD...: starts a server inside the namespace in the background, its output in
# $E2E_DIR/NAME.log, and records its PID.
e2e_spawn() {
  local name=$1
  shift
  ip netns exec "$E2E_NS" "$@" >"$E2E_DIR/$name.log" 2>&1 &
  E2E_PIDS+=($!)
}

# Adds DOMAIN to the name server's records (before e2e_start_dns), with exchangers
# mx1.DOMAIN, mx2.DOMAIN, ... at the given addresses, preferences 10, 20, ... in order; an
# address "-" gives a domain with no MX, only a host record for the next address.
#   e2e_dns_domain alpha.test 127.0.0.10
#   e2e_dns_domain gamma.test 127.0.0.13 127.0.0.12   (first refuses, second accepts)
#   e2e_dns_domain nomx.test - 127.0.0.14             (host fallback)
e2e_dns_domain() {
  local domain=$1
  shift
  if [ "$1" = "-" ]; then
    echo "host-record=$domain,$2" >>"$E2E_DIR/dns.records"
    return
  fi
  local n=0 addr
  for addr in "$@"; do
    n=$((n + 1))
    echo "mx-host=$domain,mx$n.$domain,$((n * 10))"
    echo "host-record=mx$n.$domain,$addr"
  done >>"$E2E_DIR/dns.records"
}

# Adds COUNT bench domains b001.test ... with one exchanger at ADDRESS.
e2e_dns_bench_domains() {
  local count=$1 addr=$2 i
  for i in $(seq -f '%03g' 1 "$count"); do e2e_dns_domain "b$i.test" "$addr"; done
}

# e2e_start_dns ADDRESS: dnsmasq in the foreground on ADDRESS:53 with the records added so far;
# it answers for .test alone (names it does not know get NXDOMAIN, nothing is forwarded).
e2e_start_dns() {
  local addr=$1 conf="$E2E_DIR/dnsmasq.conf"
  {
    echo "port=53"
    echo "listen-address=$addr"
    echo "bind-interfaces"
    echo "no-resolv"
    echo "no-hosts"
    echo "no-poll"
    echo "user=root"
    echo "pid-file="
    echo "local=/test/"
    echo "local-ttl=60"
    echo "log-queries"
    cat "$E2E_DIR/dns.records" 2>/dev/null || true
  } >"$conf"
  e2e_spawn dnsmasq /usr/sbin/dnsmasq --keep-in-foreground --conf-file="$conf" --log-facility=-
}

# e2e_start_smtp STORE [peers.py smtp options]: the SMTP receiver (see peers.py).
e2e_start_smtp() {
  local store=$1
  shift
  mkdir -p "$store"
  e2e_spawn smtp "$E2E_PY" "$E2E_LIB_DIR/peers.py" smtp --store "$store" "$@"
}

# e2e_start_sink STORE --listen ADDR:PORT...: the fast SMTP sink for benchmarks (see peers.py).
e2e_start_sink() {
  local store=$1
  shift
  mkdir -p "$store"
  e2e_spawn sink "$E2E_PY" "$E2E_LIB_DIR/peers.py" sink --store "$store" "$@"
}

# A UDP socket on ADDRESS:53 that never answers (a silent name server).
e2e_start_silent_dns() {
  e2e_spawn "silent-$1" "$E2E_PY" "$E2E_LIB_DIR/peers.py" silent "$1"
}

# e2e_start_pop ADDRESS USER:PASSWORD[:BENCH_MB]...: Dovecot POP3 on ADDRESS:110. Each user's
# maildir is filled by e2e_mailbox (the fixtures, or one BENCH_MB message). Its authentication
# also serves Postfix's SMTP AUTH (SCRAM-SHA-256, PLAIN, LOGIN) on the socket $E2E_SASL_SOCKET
# (see e2e_start_postfix with E2E_POSTFIX_SUBMISSION).
E2E_POP_DIR=""
e2e_start_pop() {
  local addr=$1
  shift
  E2E_POP_DIR="$E2E_DIR/pop"
  mkdir -p "$E2E_POP_DIR"/{run,state,mail}
  chmod 755 "$E2E_POP_DIR" "$E2E_POP_DIR/mail"
  local spec user pass mb
  : >"$E2E_POP_DIR/passwd"
  for spec in "$@"; do
    IFS=: read -r user pass mb <<<"$spec"
    echo "$user:{PLAIN}$pass::::::" >>"$E2E_POP_DIR/passwd"
    e2e_mailbox "$user" ${mb:+--bench-mb "$mb"}
  done
  chmod 644 "$E2E_POP_DIR/passwd"
  cat >"$E2E_POP_DIR/dovecot.conf" <<EOF
base_dir = $E2E_POP_DIR/run
state_dir = $E2E_POP_DIR/state
instance_name = $E2E_NS
protocols = pop3
listen = $addr
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login scram-sha-256
log_path = $E2E_POP_DIR/dovecot.log
mail_location = maildir:$E2E_POP_DIR/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $E2E_POP_DIR/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$E2E_POP_DIR/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    address = $addr
    port = 110
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
}
service auth {
  unix_listener auth-smtp {
    mode = 0666
  }
}
EOF
  E2E_SASL_SOCKET="$E2E_POP_DIR/run/auth-smtp"
  e2e_spawn dovecot /usr/sbin/dovecot -F -c "$E2E_POP_DIR/dovecot.conf"
}

# e2e_tls_pki DIR NAME [NAME...]: a throwaway CA (DIR/ca.crt) and a certificate for the NAMEs
# signed by it (DIR/server.crt, DIR/server.key), valid for two days; E2E_TLS_PIN is the
# certificate's SHA-256 fingerprint ("AB:CD:...").
E2E_TLS_PIN=""
e2e_tls_pki() {
  local dir=$1 name=$2 san n
  shift
  san=$(for n in "$@"; do printf 'DNS:%s,' "$n"; done)
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/O=ZelvaPost e2e/CN=ZelvaPost e2e CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "${san%,}" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
  E2E_TLS_PIN=$(openssl x509 -noout -fingerprint -sha256 -in "$dir/server.crt" | sed 's/^.*=//')
}

# e2e_start_pops ADDRESS CERT KEY USER:PASSWORD: a second Dovecot on ADDRESS that takes passwords
# only over TLS (ssl = required): STLS on 110, POP3S on 995. USER's mailbox holds the fixtures.
e2e_start_pops() {
  local addr=$1 cert=$2 key=$3 user pass
  IFS=: read -r user pass <<<"$4"
  local dir="$E2E_DIR/pops"
  mkdir -p "$dir"/{run,state,mail}
  chmod 755 "$dir" "$dir/mail"
  echo "$user:{PLAIN}$pass::::::" >"$dir/passwd"
  chmod 644 "$dir/passwd"
  "$E2E_PY" "$E2E_LIB_DIR/peers.py" mailbox "$dir/mail/$user" --owner 65534:65534
  cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
instance_name = $E2E_NS-tls
protocols = pop3
listen = $addr
ssl = required
ssl_cert = <$cert
ssl_key = <$key
disable_plaintext_auth = yes
auth_mechanisms = plain
log_path = $dir/dovecot.log
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$dir/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    address = $addr
    port = 110
  }
  inet_listener pop3s {
    address = $addr
    port = 995
    ssl = yes
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
EOF
  e2e_spawn dovecot-tls /usr/sbin/dovecot -F -c "$dir/dovecot.conf"
}

# e2e_start_postfix ADDRESS CERT KEY DOMAIN...: a Postfix instance of its own (configuration,
# queue, log and mail under $E2E_DIR/postfix; the machine's own mail system is never used)
# receiving for the DOMAINs on ADDRESS:25, set up as exchangers on the Internet commonly are: a
# greeting is required and must be a valid, fully qualified name or an address literal, and
# STARTTLS is offered (security level "may") with CERT and KEY. With E2E_POSTFIX_PLAIN set to
# another address, a second listener there is the same without TLS. Every message goes to the
# maildir $E2E_DIR/postfix/mail/inbox (virtual(8) adds Delivered-To; the Received line says
# whether TLS was used); the log is $E2E_DIR/postfix/postfix.log. The master daemon runs in the
# background, so its PID is read from the queue folder and it is stopped like the other peers.
# With E2E_POSTFIX_SUBMISSION set to another address, Postfix is also a relay there, as a
# provider's submission server is: port 587 with STARTTLS required, port 465 with TLS from the
# start, both taking mail only after SMTP AUTH (the POP users of e2e_start_pop, through Dovecot's
# socket $E2E_SASL_SOCKET).
E2E_SASL_SOCKET=""
e2e_start_postfix() {
  local addr=$1 cert=$2 key=$3
  shift 3
  local dir="$E2E_DIR/postfix" plain=${E2E_POSTFIX_PLAIN:-}
  mkdir -p "$dir"/{etc,queue,data,mail}
  chown 65534:65534 "$dir/mail"
  chown postfix "$dir/data"
  cat >"$dir/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
maillog_file = $dir/postfix.log
maillog_file_prefixes = $dir
mail_owner = postfix
setgid_group = postdrop
myhostname = mx1.$1
mydestination =
inet_interfaces = all
inet_protocols = ipv4
# Clients are strangers (not local, not trusted): headers such as Date and Message-ID are
# neither added nor fixed by Postfix.
mynetworks = 192.0.2.1/32
local_header_rewrite_clients =
always_add_missing_headers = no
alias_maps =
alias_database =
smtpd_peername_lookup = no
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
smtpd_tls_security_level = may
smtpd_tls_cert_file = $cert
smtpd_tls_key_file = $key
smtpd_tls_received_header = yes
smtpd_tls_loglevel = 1
virtual_mailbox_domains = $*
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
EOF
  {
    echo "$addr:smtp inet n - n - - smtpd"
    [ -z "$plain" ] || echo "$plain:smtp inet n - n - - smtpd -o smtpd_tls_security_level=none"
    if [ -n "${E2E_POSTFIX_SUBMISSION:-}" ]; then
      local auth="-o smtpd_sasl_auth_enable=yes -o smtpd_sasl_type=dovecot"
      auth+=" -o smtpd_sasl_path=$E2E_SASL_SOCKET -o smtpd_helo_restrictions="
      auth+=" -o smtpd_client_restrictions= -o smtpd_tls_auth_only=yes"
      auth+=" -o smtpd_relay_restrictions=permit_sasl_authenticated,reject"
      auth+=" -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject"
      echo "$E2E_POSTFIX_SUBMISSION:587 inet n - n - - smtpd -o smtpd_tls_security_level=encrypt $auth"
      echo "$E2E_POSTFIX_SUBMISSION:465 inet n - n - - smtpd -o smtpd_tls_wrappermode=yes $auth"
    fi
    local svc
    for svc in "pickup unix n - n 60 1 pickup" "cleanup unix n - n - 0 cleanup" \
      "qmgr unix n - n 300 1 qmgr" "tlsmgr unix - - n 1000? 1 tlsmgr" \
      "rewrite unix - - n - - trivial-rewrite" "bounce unix - - n - 0 bounce" \
      "defer unix - - n - 0 bounce" "trace unix - - n - 0 bounce" \
      "verify unix - - n - 1 verify" "flush unix n - n 1000? 0 flush" \
      "proxymap unix - - n - - proxymap" "showq unix n - n - - showq" \
      "error unix - - n - - error" "retry unix - - n - - error" \
      "discard unix - - n - - discard" "virtual unix - n n - - virtual" \
      "anvil unix - - n - 1 anvil" "scache unix - - n - 1 scache" \
      "postlog unix-dgram n - n - 1 postlogd"; do
      echo "$svc"
    done
  } >"$dir/etc/master.cf"
  if ! e2e_in /usr/sbin/postfix -c "$dir/etc" start >"$dir/start.log" 2>&1; then
    cat "$dir/start.log" >&2
    return 1
  fi
  local i
  for i in $(seq 100); do
    [ -s "$dir/queue/pid/master.pid" ] && break
    sleep 0.05
  done
  E2E_PIDS+=("$(tr -d ' ' <"$dir/queue/pid/master.pid")")
}

# e2e_mailbox USER [--bench-mb N]: (re)creates USER's maildir with the fixture messages (or one
# message of about N MB). Safe between POP3 sessions.
e2e_mailbox() {
  local user=$1
  shift
  "$E2E_PY" "$E2E_LIB_DIR/peers.py" mailbox "$E2E_POP_DIR/mail/$user" --owner 65534:65534 "$@"
}

# Polls until every endpoint answers (tcp:ADDR:PORT banners, dns:ADDR:PORT:NAME replies).
e2e_wait() {
  e2e_in "$E2E_PY" "$E2E_LIB_DIR/peers.py" wait "$@"
}

# e2e_start_postfix_sender DIR: Postfix as a sending MTA inside the namespace, its own
# configuration, queue and log under DIR (nothing of the machine's Postfix is used). Mail
# injected with `e2e_in sendmail -C DIR/conf ...` goes out by MX through the namespace's
# resolv.conf; Postfix's delivery settings stay at their defaults. No listener: it only sends.
e2e_start_postfix_sender() {
  local dir=$1
  mkdir -p "$dir/conf" "$dir/queue" "$dir/data"
  chown postfix "$dir/data"
  cat >"$dir/conf/main.cf" <<EOF2
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.zelva.test
mydomain = zelva.test
myorigin = zelva.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
inet_interfaces = loopback-only
inet_protocols = ipv4
smtp_tls_security_level = none
biff = no
EOF2
  # Postfix's own service table less the listeners and the local delivery agents, nothing
  # chrooted (the queue folder is not set up as a chroot).
  local svc
  for svc in "pickup unix n - n 60 1 pickup" "cleanup unix n - n - 0 cleanup" \
    "qmgr unix n - n 300 1 qmgr" "tlsmgr unix - - n 1000? 1 tlsmgr" \
    "rewrite unix - - n - - trivial-rewrite" "bounce unix - - n - 0 bounce" \
    "defer unix - - n - 0 bounce" "trace unix - - n - 0 bounce" \
    "verify unix - - n - 1 verify" "flush unix n - n 1000? 0 flush" \
    "proxymap unix - - n - - proxymap" "smtp unix - - n - - smtp" \
    "relay unix - - n - - smtp" "showq unix n - n - - showq" \
    "error unix - - n - - error" "retry unix - - n - - error" \
    "discard unix - - n - - discard" "anvil unix - - n - 1 anvil" \
    "scache unix - - n - 1 scache" "postlog unix-dgram n - n - 1 postlogd"; do
    echo "$svc"
  done >"$dir/conf/master.cf"
  e2e_in /usr/sbin/postfix -c "$dir/conf" check
  # The master daemon stays in the foreground (-d), so its PID is the one recorded.
  e2e_spawn postfix /usr/lib/postfix/sbin/master -c "$dir/conf" -d
}

# e2e_delay MS: adds MS milliseconds to every round trip inside the namespace (0 removes the
# delay). The kernel may lack netem, so packets on the loopback go through an NFQUEUE to
# net_delay (bench/tools/net_delay.cpp, path in E2E_NET_DELAY), which holds each MS/2 ms.
E2E_DELAY_PID=""
E2E_DELAY_QUEUE=7
e2e_delay() {
  local ms=$1 i
  if [ -n "$E2E_DELAY_PID" ]; then
    e2e_in iptables -D OUTPUT -o lo -j NFQUEUE --queue-num $E2E_DELAY_QUEUE
    kill -TERM "$E2E_DELAY_PID" 2>/dev/null || true
    wait "$E2E_DELAY_PID" 2>/dev/null || true
    local kept=()
    for i in "${E2E_PIDS[@]}"; do [ "$i" = "$E2E_DELAY_PID" ] || kept+=("$i"); done
    E2E_PIDS=("${kept[@]}")
    E2E_DELAY_PID=""
  fi
  [ "$ms" != 0 ] || return 0
  e2e_spawn net-delay "${E2E_NET_DELAY:?path of net_delay}" --queue $E2E_DELAY_QUEUE \
    --delay-ms "$(awk -v m="$ms" 'BEGIN { print m / 2 }')"
  E2E_DELAY_PID=${E2E_PIDS[-1]}
  for i in $(seq 100); do
    grep -q '^ready' "$E2E_DIR/net-delay.log" 2>/dev/null && break
    kill -0 "$E2E_DELAY_PID" 2>/dev/null || break
    sleep 0.05
  done
  grep -q '^ready' "$E2E_DIR/net-delay.log" || {
    cat "$E2E_DIR/net-delay.log" >&2
    return 1
  }
  e2e_in iptables -I OUTPUT -o lo -j NFQUEUE --queue-num $E2E_DELAY_QUEUE
}

# e2e_delay_alive: fails when the delay's process has died (its queue then drops every packet).
e2e_delay_alive() {
  [ -z "$E2E_DELAY_PID" ] || kill -0 "$E2E_DELAY_PID" 2>/dev/null
}

# e2e_rtt ADDR:PORT: the round trip seen inside the namespace, as the median of 5 TCP connect
# times in milliseconds (a connect waits for SYN and SYN-ACK: one round trip).
e2e_rtt() {
  e2e_in "$E2E_PY" - "$1" <<'PY'
import socket, statistics, sys, time
host, _, port = sys.argv[1].rpartition(":")
times = []
for _ in range(5):
    t = time.monotonic()
    socket.create_connection((host, int(port)), timeout=10).close()
    times.append((time.monotonic() - t) * 1000)
    time.sleep(0.05)
print("%.1f" % statistics.median(times))
PY
}
