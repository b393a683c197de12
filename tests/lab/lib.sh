# Network-namespace harness for the lab tests. Source it from bash:
#
#   . "$(dirname "$0")/lib.sh"
#   lab_init demo                       # unique id, clean-up on every exit
#   h=$(lab_ns host); r=$(lab_ns router)
#   lab_link "$h" eth0 192.168.7.20/24 "$r" lan0 192.168.7.1/24
#   lab_route "$h" default via 192.168.7.1
#   lab_hosts "$h" stun.lab 5.6.7.10
#   lab_bg "$r" "$LAB_DIR/router.log" miniupnpd -f conf -d
#   lab_exec "$h" natdetect
#
# Every namespace gets an /etc/netns/NS/resolv.conf naming 127.0.0.1 (lookups
# fail at once) and its own hosts file. lab_cleanup (run by the trap) ends the
# processes this harness started, deletes the namespaces and their /etc/netns
# folders and the temporary folder LAB_DIR. Nothing outside the namespaces made
# here is touched.

LAB_NS_LIST=()
LAB_PIDS=()
LAB_ID=""
LAB_DIR=""

lab_log() { printf '[lab %s] %s\n' "$LAB_ID" "$*" >&2; }

# lab_require_root: exit 77 (ctest: skipped) when not root
lab_require_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: network namespaces need root" >&2
        exit 77
    fi
}

# lab_init PREFIX: pick a unique id, make LAB_DIR, install the clean-up trap
lab_init() {
    lab_require_root
    local prefix=${1:-lab}
    LAB_ID="nd${prefix:0:6}$$$(printf '%04x' $((RANDOM % 65536)))"
    LAB_DIR=$(mktemp -d "/tmp/${LAB_ID}.XXXXXX")
    trap 'lab_cleanup' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# lab_ns NAME: create namespace "$LAB_ID-NAME", print its full name
lab_ns() {
    local ns="$LAB_ID-$1"
    ip netns add "$ns" || return 1
    LAB_NS_LIST+=("$ns")
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' > "/etc/netns/$ns/hosts"
    echo "$ns"
}

# lab_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair between two namespaces
# (ADDR may be "-" for none, or several addresses separated by commas)
lab_link() {
    local nsa=$1 ifa=$2 addra=$3 nsb=$4 ifb=$5 addrb=$6
    ip -n "$nsa" link add "$ifa" type veth peer name "$ifb" netns "$nsb" || return 1
    _lab_addrs "$nsa" "$ifa" "$addra"
    _lab_addrs "$nsb" "$ifb" "$addrb"
    ip -n "$nsa" link set "$ifa" up
    ip -n "$nsb" link set "$ifb" up
}

# lab_dead_end NS IF ADDR: a veth pair kept inside NS; IF gets ADDR, its peer
# stays up and unaddressed, so the prefix has a route that leads nowhere
lab_dead_end() {
    local ns=$1 ifa=$2 addr=$3
    ip -n "$ns" link add "$ifa" type veth peer name "${ifa}p" || return 1
    _lab_addrs "$ns" "$ifa" "$addr"
    ip -n "$ns" link set "$ifa" up
    ip -n "$ns" link set "${ifa}p" up
}

_lab_addrs() {
    local ns=$1 dev=$2 list=$3 a
    [ "$list" = "-" ] && return 0
    IFS=, read -r -a _addrs <<< "$list"
    for a in "${_addrs[@]}"; do
        case "$a" in
            *:*) ip -n "$ns" -6 addr add "$a" dev "$dev" nodad ;;
            *) ip -n "$ns" addr add "$a" dev "$dev" ;;
        esac
    done
}

# lab_route NS ARGS...: ip route add ARGS inside NS (use -6 as first arg for IPv6)
lab_route() {
    local ns=$1; shift
    if [ "$1" = "-6" ]; then shift; ip -n "$ns" -6 route add "$@"; else ip -n "$ns" route add "$@"; fi
}

# lab_forward NS: enable IPv4 and IPv6 forwarding inside NS
lab_forward() {
    ip netns exec "$1" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 >/dev/null
}

# lab_hosts NS NAME ADDR: make NAME resolve to ADDR inside NS
lab_hosts() { echo "$3 $2" >> "/etc/netns/$1/hosts"; }

# lab_exec NS CMD...: run CMD inside NS (in the foreground)
lab_exec() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# lab_bg NS LOG CMD...: start CMD inside NS in the background, output to LOG;
# prints nothing, records the pid (LAB_LAST_PID) for the clean-up
lab_bg() {
    local ns=$1 log=$2; shift 2
    ip netns exec "$ns" "$@" > "$log" 2>&1 &
    LAB_LAST_PID=$!
    LAB_PIDS+=("$LAB_LAST_PID")
}

# lab_wait_udp NS ADDR PORT [TRIES]: wait until something listens on UDP ADDR:PORT
lab_wait_udp() {
    local ns=$1 addr=$2 port=$3 tries=${4:-50} i
    for ((i = 0; i < tries; i++)); do
        ip netns exec "$ns" ss -Hlun "src $addr:$port" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

# lab_wait_tcp NS ADDR PORT [TRIES]: wait until something listens on TCP ADDR:PORT
lab_wait_tcp() {
    local ns=$1 addr=$2 port=$3 tries=${4:-50} i
    for ((i = 0; i < tries; i++)); do
        ip netns exec "$ns" ss -Hltn "src $addr:$port" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

# lab_tagged_rules NS: number of zel_nat_ rules in NS (iptables and ip6tables)
lab_tagged_rules() {
    local n4 n6
    n4=$(ip netns exec "$1" iptables -S INPUT 2>/dev/null | grep -c zel_nat_)
    n6=$(ip netns exec "$1" ip6tables -S INPUT 2>/dev/null | grep -c zel_nat_)
    echo $((n4 + n6))
}

lab_cleanup() {
    local rc=$? pid ns p
    trap - EXIT INT TERM
    for pid in "${LAB_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${LAB_PIDS[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # lab_ns usually runs in a command substitution (ns=$(lab_ns x)), whose
    # LAB_NS_LIST+= is lost: every namespace named after this run's id is ours
    if [ -n "$LAB_ID" ]; then
        for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
            case "$ns" in "$LAB_ID"-*) LAB_NS_LIST+=("$ns") ;; esac
        done
    fi
    for ns in "${LAB_NS_LIST[@]}"; do
        # whatever still runs inside a namespace of ours was started by this run
        for p in $(ip netns pids "$ns" 2>/dev/null); do
            kill -9 "$p" 2>/dev/null
        done
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    [ -n "$LAB_DIR" ] && case "$LAB_DIR" in /tmp/nd*) rm -rf "$LAB_DIR" ;; esac
    LAB_NS_LIST=()
    LAB_PIDS=()
    return $rc
}
