/* natdetect_c.h: the C interface of libnatdetect (C99; usable from C++).
 *
 * One call, natdetect_run, performs one detection run with the options given
 * and fills a plain result struct; natdetect_run_json gives the same run's
 * findings as one JSON object instead. Every symbol carries the natdetect_
 * prefix; nothing here depends on the C++ standard library, so C, Rust, Go or
 * Python (ctypes) callers can use it.
 *
 *     struct natdetect_options opt;
 *     struct natdetect_result res;
 *     natdetect_options_init(&opt);
 *     natdetect_result_init(&res);
 *     opt.interface_name = "eth0";
 *     if (natdetect_run(&opt, &res) >= 0) {
 *         printf("nat %d, reachable %d\n", res.nat, res.connection_public);
 *     }
 *
 * When it is safe to call
 *   - One run at a time per process: the detector keeps its state in process-
 *     wide variables. natdetect_run refuses a second run that starts while one
 *     is in progress (NATDETECT_ERR_BUSY), including one started from the log
 *     callback; do not run it beside the C++ entries of natdetect.h either.
 *   - Not from a signal handler, and not from a forked child of a
 *     multi-threaded process before exec.
 *   - Root (CAP_NET_ADMIN) adds one step: the run inserts tagged ACCEPT
 *     rules with iptables/ip6tables (the listen port's, and during the STUN
 *     test one for each of its two UDP ports) and removes them. Without it the
 *     run leaves the packet filter alone (host_firewall "unchanged",
 *     NATDETECT_ADVICE_NOT_ROOT) and does everything else as an ordinary
 *     user.
 *   - natdetect_version, natdetect_abi_version, natdetect_struct_size and the
 *     natdetect_*_text functions only read constant data, and the init
 *     functions only write the struct given: safe at any time, from any
 *     thread. natdetect_unset_services reads the environment: call it as you
 *     would natdetect_run, not beside a run.
 *   - The strings the options point to are only read during the call.
 *
 * What a run does to the process
 *   - Signals: for the duration of the call only, the run handles SIGINT,
 *     SIGTERM, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGILL and SIGFPE (with
 *     SA_ONSTACK: a thread's alternate signal stack is used, as Go needs) and
 *     ignores SIGPIPE; a signal the caller ignores stays ignored. When it
 *     returns, the caller's actions for them and the calling thread's signal
 *     mask are as it found them.
 *   - Such a signal during a run: the run's firewall rule and router mapping
 *     are removed first; then the caller's own actions are put back and the
 *     signal is handed to them (raised again; a fault that the kernel raised
 *     recurs when the faulting instruction runs again), so the caller's
 *     handling runs as if the library were not there: the default action ends
 *     the process, Python raises KeyboardInterrupt once the call returns, Go
 *     turns a fault into a panic. When the caller's handler returns, the run
 *     ends early and natdetect_run returns NATDETECT_ERR_INTERRUPTED.
 *   - Nothing is written to standard output unless log_stdout asks for it;
 *     the detail log reaches log_buffer and log_callback either way. (The
 *     STUN test may write a diagnostic line to standard error, and so may
 *     iptables, which runs as a child process.)
 *   - A run in progress handles the signals above for the whole process: a
 *     fault in another thread of the caller during a run also stops the run,
 *     after the clean-up, before the caller's handler sees it.
 *
 * Version guard: both structs begin with struct_size and abi_version, which
 * the init functions set (the inline ones from this header). New fields are
 * only ever appended, so struct_size tells which fields a caller has: the
 * library reads and writes a struct only up to its struct_size, and takes
 * any struct_size from the first layout's (NATDETECT_*_FIRST_SIZE) on. A
 * caller built against an older, shorter layout keeps working; fields it does
 * not have keep their defaults. A caller built against a newer layout than
 * the library's gets a run too, as long as the options it sets are ones the
 * library knows (its newer option fields are zero): its newer result fields
 * are left as its init function set them. Anything else (another
 * abi_version, a struct_size below the first layout's) gets
 * NATDETECT_ERR_ABI and no run.
 */
#ifndef NATDETECT_C_H
#define NATDETECT_C_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Layout version of the two structs below; fields appended at their ends
 * keep it (struct_size tells them apart). */
#define NATDETECT_ABI_VERSION 1
/* Version of the library this header belongs to: the one place the version
 * is written (the build, the packages and the manual pages take it from here). */
#define NATDETECT_VERSION "1.5.1"

/* Results of natdetect_run below 0 (no run was made). */
#define NATDETECT_ERR_ARGUMENT (-1) /* options or result is NULL */
#define NATDETECT_ERR_ABI (-2)      /* abi_version differs, or struct_size is one the library cannot take */
#define NATDETECT_ERR_BUSY (-3)     /* another run is in progress */
/* A signal interrupted the run (see above): its rule and mapping were
 * removed, the caller's handler ran and returned, and the run ended early.
 * natdetect_run has filled result with what the run found until then. */
#define NATDETECT_ERR_INTERRUPTED (-4)

/* How the listen port was opened on the router (map_method). */
#define NATDETECT_MAP_NONE 0   /* not mapped: public local address, IPv6 mode, or mapping failed */
#define NATDETECT_MAP_UPNP 1   /* UPnP IGD port mapping (upnp_levels router levels) */
#define NATDETECT_MAP_PCP 2    /* PCP MAP */
#define NATDETECT_MAP_NATPMP 3 /* NAT-PMP */

/* How the NAT maps one local address and port to public ones (mapping; RFC
 * 4787), from the STUN server whose raw code was kept. */
#define NATDETECT_MAPPING_UNKNOWN 0                    /* "unknown": the run could not tell */
#define NATDETECT_MAPPING_NO_NAT 1                     /* "no-nat": the mapped address is the host's own */
#define NATDETECT_MAPPING_ENDPOINT_INDEPENDENT 2       /* "endpoint-independent" */
#define NATDETECT_MAPPING_ADDRESS_DEPENDENT 3          /* "address-dependent" */
#define NATDETECT_MAPPING_ADDRESS_AND_PORT_DEPENDENT 4 /* "address-and-port-dependent" */

/* Which senders reach a mapping (filtering; RFC 4787): the same values, but
 * never "no-nat". */
#define NATDETECT_FILTERING_UNKNOWN 0
#define NATDETECT_FILTERING_ENDPOINT_INDEPENDENT 2
#define NATDETECT_FILTERING_ADDRESS_DEPENDENT 3
#define NATDETECT_FILTERING_ADDRESS_AND_PORT_DEPENDENT 4

/* Whether the host's own packet filter was opened for the run (host_firewall). */
#define NATDETECT_FIREWALL_UNCHANGED 0 /* "unchanged": a rule could not be inserted (or none was tried) */
#define NATDETECT_FIREWALL_OPENED 1    /* "opened": every rule of the run went in */

/* How peers can reach this host (p2p). */
#define NATDETECT_P2P_UNKNOWN 0       /* "unknown" */
#define NATDETECT_P2P_INBOUND 1       /* "inbound": a connection from outside arrived */
#define NATDETECT_P2P_HOLE_PUNCHING 2 /* "hole-punching": endpoint-independent mapping, or no NAT */
#define NATDETECT_P2P_RELAY 3         /* "relay": UDP blocked, or a mapping that depends on the destination */

/* The causes found, one flag each (advice), in the order their sentences are
 * given; natdetect_advice_text gives the sentence of one flag. */
#define NATDETECT_ADVICE_CGNAT 0x01         /* a carrier-grade NAT (100.64.0.0/10) */
#define NATDETECT_ADVICE_NO_MAPPING 0x02    /* no router mapped the port (UPnP, PCP, NAT-PMP) */
#define NATDETECT_ADVICE_SECOND_NAT 0x04    /* a second NAT between the router and the internet */
#define NATDETECT_ADVICE_UDP_BLOCKED 0x08   /* UDP blocked on the way */
#define NATDETECT_ADVICE_HOST_FIREWALL 0x10 /* the host's own firewall could not be opened */
#define NATDETECT_ADVICE_NOT_ROOT 0x20      /* no CAP_NET_ADMIN: the host's own firewall was left alone */
#define NATDETECT_ADVICE_SERVICES 0x40      /* a service URL is still the built-in placeholder */
#define NATDETECT_ADVICE_PORT_BUSY 0x80     /* the listen port was in use on this host */

/* The detection services whose URL is still the built-in placeholder
 * (natdetect_unset_services). */
#define NATDETECT_SERVICE_ADDR_QUERY 0x01   /* the address query, NAT_ADDR_URL */
#define NATDETECT_SERVICE_CONNECT_BACK 0x02 /* the connect-back, NAT_CONNECT_URL */

/* Room of the text fields of the result, terminating zero included; longer
 * texts are cut. */
#define NATDETECT_TEXT_SIZE 64

/* Receives the detail log one line at a time: line points to length bytes
 * that end in a newline (not zero-terminated). Called on the caller's thread,
 * in order, after the run ended and before natdetect_run returns. */
typedef void (*natdetect_log_fn)(const char* line, size_t length, void* user);

/* What one run uses. Zero, NULL or empty (natdetect_options_init) means
 * today's default for every field. */
struct natdetect_options {
    uint32_t struct_size; /* sizeof(struct natdetect_options) (set by natdetect_options_init) */
    uint32_t abi_version; /* NATDETECT_ABI_VERSION (set by natdetect_options_init) */

    const char* interface_name; /* interface every socket is bound to; NULL or "": none */
    int port;                   /* fixed listen port (low 16 bits); 0 or less: random per attempt */
    int ipv6;                   /* nonzero: IPv6 run (no STUN, no UPnP, ip6tables rule) */
    int64_t server_time;        /* server Unix seconds; > 0: the process clock follows it from now on */
    int rule_max_age;           /* > 0: age in seconds after which tagged rules of any run are deleted
                                   from now on (300 by default) */

    /* Server settings for this run. NULL: the environment variable named on
     * the right when it is set, else the built-in default; "": the built-in
     * default, as an empty variable gives (stun_fallback_ip: none). The
     * caller's environment is neither read for a field given here nor
     * changed. */
    const char* stun_server;      /* "host[:port]", NAT_STUN_SERVER */
    const char* stun_fallback;    /* "host[:port]", NAT_STUN_FALLBACK */
    const char* stun_fallback_ip; /* dotted IPv4 tried when a STUN name does not resolve;
                                     "" = none; NAT_STUN_FALLBACK_IP */
    const char* addr_url;         /* address query URL, NAT_ADDR_URL */
    const char* connect_url;      /* connect-back URL, NAT_CONNECT_URL */
    const char* sign_key;         /* service signing key (secret, never logged), NAT_SIGN_KEY */

    /* The detail log, if wanted: into a buffer, through a callback, or both. */
    char* log_buffer;              /* receives the longest run of whole lines that fits, zero-terminated */
    size_t log_buffer_size;        /* room of log_buffer in bytes, terminating zero included */
    natdetect_log_fn log_callback; /* called once per line */
    void* log_user;                /* handed to log_callback */

    /* Appended after the first layout. */
    int log_stdout; /* nonzero: also write each log line to standard output as the run goes
                       (as the command does); 0: nothing goes to standard output */
    int repeat_run; /* nonzero: this run repeats the previous run of the process, as the command's
                       second run does a moment after its first: where that run proved that no answer
                       comes (its gateway discovery heard nothing, or "port unreachable", on the same
                       interface, from the same local address, less than a minute ago), this one sends
                       the same requests but waits only briefly. 0: the run starts afresh and waits in
                       full, as each detection of a watch loop should */
};

/* What one run found. */
struct natdetect_result {
    uint32_t struct_size; /* sizeof(struct natdetect_result) (set by natdetect_result_init) */
    uint32_t abi_version; /* NATDETECT_ABI_VERSION (set by natdetect_result_init) */

    int hint;    /* hint result 0..6 (natdetect_hint_text) */
    int nat;     /* final NAT code: raw_nat, or 0 when a connection from a public address arrived;
                    -1 when never classified (IPv6 run) */
    int raw_nat; /* raw NAT code 0..7 of the STUN test (natdetect_nat_text); -1 in an IPv6 run */
    int ipv6;    /* 1 for an IPv6 run */

    char local_ip[NATDETECT_TEXT_SIZE];  /* chosen local IPv4 address; "" in an IPv6 run */
    char public_ip[NATDETECT_TEXT_SIZE]; /* external address the address query reported; "" if none */
    int external_port;                   /* external port the address query reported; 0 if none */
    int listen_port;                     /* listen port of the last attempt; 0 if none */

    int map_method;  /* NATDETECT_MAP_* */
    int upnp_levels; /* router levels of the UPnP mapping pass; 0 when UPnP was not tried */
    int mapped_port; /* external port of the router's mapping; 0 if none */

    int connection_arrived;                    /* 1: a connection reached the listen port */
    int connection_public;                     /* 1: from a public address: the port is reachable */
    char connection_from[NATDETECT_TEXT_SIZE]; /* the peer's address; "" if none */
    int connection_from_port;                  /* the peer's port; 0 if none */

    int64_t duration_ms; /* the run's wall time in milliseconds */

    size_t log_length; /* length of the whole detail log in bytes */
    int log_truncated; /* 1: log_buffer was given and holds only the first lines of the log */

    /* Appended after the first layout: the NAT's behaviour and what follows
     * from it. Where natdetect --json says null (not measured, or not known:
     * an IPv6 run has no STUN test), the field holds -1, also after the init
     * functions. */
    int mapping;        /* NATDETECT_MAPPING_* (natdetect_mapping_text) */
    int filtering;      /* NATDETECT_FILTERING_* (natdetect_filtering_text) */
    int port_preserved; /* 1: the NAT kept the local UDP port; 0: it did not; -1 */
    int hairpin;        /* 1: a request to the host's own mapped address came back; 0: it did not; -1 */
    int cgnat;          /* 1: an address the run read lies in 100.64.0.0/10 */
    int double_nat;     /* 1: more than one NAT level lies between the host and the internet */
    int host_firewall;  /* NATDETECT_FIREWALL_* (natdetect_host_firewall_text) */
    int udp_blocked;    /* 1: no STUN server answered while the address query over TCP did; 0; -1 */
    int p2p;            /* NATDETECT_P2P_* (natdetect_p2p_text) */
    int advice;         /* NATDETECT_ADVICE_* flags (natdetect_advice_text) */

    /* Appended after the second layout. */
    int reachable;        /* 1: a connection from a public address arrived (connection_public);
                             0: none did; -1: not tested, as the connect-back service is not set up
                             (NAT_CONNECT_URL still the built-in placeholder) */
    int listen_port_busy; /* 1: the last attempt's listen port was already in use on this host, so
                             the run had no listener to test */
};

/* The end of each struct's first layout: the smallest struct_size taken. */
#define NATDETECT_OPTIONS_FIRST_SIZE (offsetof(struct natdetect_options, log_user) + sizeof(void*))
#define NATDETECT_RESULT_FIRST_SIZE (offsetof(struct natdetect_result, log_truncated) + sizeof(int))

/* Sets the first size bytes of the struct to zero (every field its default)
 * and the guard fields: struct_size to size, abi_version to the library's.
 * size is the caller's sizeof of the struct, so an FFI that declares the
 * fields it uses, in their order, needs no more of the layout. Returns 0, or
 * NATDETECT_ERR_ARGUMENT (nothing written) when the struct is NULL or size is
 * below the first layout's or above 4096. */
int natdetect_options_init_size(struct natdetect_options* options, size_t size);
int natdetect_result_init_size(struct natdetect_result* result, size_t size);

/* The same for a struct of this header's layout. */
static inline void natdetect_options_init(struct natdetect_options* options) {
    natdetect_options_init_size(options, sizeof(*options));
}

static inline void natdetect_result_init(struct natdetect_result* result) {
    natdetect_result_init_size(result, sizeof(*result));
}

/* Runs one detection with options and fills result. Returns the hint result
 * (0..6, also in result->hint) or a NATDETECT_ERR_* code (< 0: no run was
 * made and result is left as it was; NATDETECT_ERR_INTERRUPTED: see there).
 * Settings given here hold for this run only: afterwards the interface, port,
 * IP mode, server settings and log_stdout are as before the call (server_time
 * and rule_max_age stay, as they do for the C++ entries). */
int natdetect_run(const struct natdetect_options* options, struct natdetect_result* result);

/* Runs one detection as natdetect_run does and writes its findings into
 * buffer as the JSON object that "natdetect --json" prints for a run (the
 * same fields; "runs" is 1), zero-terminated and cut to fit size bytes, as
 * snprintf does. Returns the length of the whole object (without the
 * terminating zero), so a return of size or more means it was cut; or a
 * NATDETECT_ERR_* code (< 0: no object, buffer holds "" when size > 0;
 * NATDETECT_ERR_ARGUMENT also when buffer is NULL and size is not 0). With
 * size 0 (and buffer NULL) nothing is written: the return value tells the
 * size needed, but that costs a whole run; 4096 bytes are plenty. */
int natdetect_run_json(const struct natdetect_options* options, char* buffer, size_t size);

/* Which detection services a run with options would find not set up: the
 * NATDETECT_SERVICE_* flags of those whose URL (the option, else its
 * environment variable, else the built-in default) is still the built-in
 * placeholder, a host under ".invalid" that never resolves; 0 when both are
 * set up. A URL given by the caller or the environment is never counted, even
 * one that does not resolve. NULL options: as natdetect_options_init's.
 * Makes no run and reaches nothing; NATDETECT_ERR_ABI for a struct it cannot
 * take. Without the connect-back service a run cannot test reachability
 * (result->reachable is -1), so a second run would change nothing. */
int natdetect_unset_services(const struct natdetect_options* options);

/* NATDETECT_VERSION of the library that is loaded. */
const char* natdetect_version(void);
/* NATDETECT_ABI_VERSION of the library that is loaded. */
int natdetect_abi_version(void);
/* sizeof of the library's structs: which = 0 options, 1 result; 0 otherwise. */
size_t natdetect_struct_size(int which);

/* Words for a raw NAT code ("port-restricted cone NAT", ...; -1: "not classified"). */
const char* natdetect_nat_text(int nat);
/* Words for a hint result. */
const char* natdetect_hint_text(int hint);
/* "none", "upnp", "pcp", "natpmp". */
const char* natdetect_map_method_text(int method);
/* "unknown", "no-nat", "endpoint-independent", "address-dependent", "address-and-port-dependent". */
const char* natdetect_mapping_text(int mapping);
/* The same words but "no-nat" ("unknown" for it). */
const char* natdetect_filtering_text(int filtering);
/* "unchanged", "opened". */
const char* natdetect_host_firewall_text(int host_firewall);
/* "unknown", "inbound", "hole-punching", "relay". */
const char* natdetect_p2p_text(int p2p);
/* The sentence for one NATDETECT_ADVICE_* flag ("unknown" for any other
 * value). natdetect --json names the port in it when PORT fixed it. */
const char* natdetect_advice_text(int advice);

#ifdef __cplusplus
}
#endif

#endif /* NATDETECT_C_H */
