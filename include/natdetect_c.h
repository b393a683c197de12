/* natdetect_c.h: the C interface of libnatdetect (C99; usable from C++).
 *
 * One call, natdetect_run, performs one detection run with the options given
 * and fills a plain result struct. Every symbol carries the natdetect_ prefix;
 * nothing here depends on the C++ standard library, so C, Rust, Go or Python
 * (ctypes) callers can use it.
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
 *   - A run needs the privileges to change the packet filter (root): it
 *     inserts one tagged ACCEPT rule with iptables/ip6tables and removes it.
 *   - A run installs handlers for SIGINT, SIGTERM, SIGQUIT, SIGSEGV, SIGABRT,
 *     SIGBUS, SIGILL and SIGFPE and ignores SIGPIPE; they stay installed. On
 *     such a signal the handler removes the run's firewall rule and ends the
 *     process: with status 0 for SIGINT, SIGTERM and SIGQUIT, and by the same
 *     signal again (its default action) for a crash signal.
 *   - natdetect_version, natdetect_abi_version, natdetect_struct_size,
 *     natdetect_nat_text, natdetect_hint_text and natdetect_map_method_text
 *     only read constant data: safe at any time, from any thread.
 *   - The strings the options point to are only read during the call.
 *   - As with the C++ entries, every log line of a run is also written to
 *     standard output.
 *
 * Version guard: both structs begin with struct_size and abi_version, which
 * the init functions set from this header. A caller built against a header
 * with other struct layouts gets NATDETECT_ERR_ABI and no run.
 */
#ifndef NATDETECT_C_H
#define NATDETECT_C_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Layout version of the two structs below. */
#define NATDETECT_ABI_VERSION 1
/* Version of the library this header belongs to: the one place the version
 * is written (the build, the packages and the manual pages take it from here). */
#define NATDETECT_VERSION "1.5.1"

/* Results of natdetect_run below 0 (no run was made). */
#define NATDETECT_ERR_ARGUMENT (-1) /* options or result is NULL */
#define NATDETECT_ERR_ABI (-2)      /* struct_size or abi_version differ from the library's */
#define NATDETECT_ERR_BUSY (-3)     /* another run is in progress */

/* How the listen port was opened on the router (map_method). */
#define NATDETECT_MAP_NONE 0   /* not mapped: public local address, IPv6 mode, or mapping failed */
#define NATDETECT_MAP_UPNP 1   /* UPnP IGD port mapping (upnp_levels router levels) */
#define NATDETECT_MAP_PCP 2    /* PCP MAP */
#define NATDETECT_MAP_NATPMP 3 /* NAT-PMP */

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
};

/* Sets every field to its default and the guard fields from this header. */
static inline void natdetect_options_init(struct natdetect_options* options) {
    memset(options, 0, sizeof(*options));
    options->struct_size = (uint32_t)sizeof(*options);
    options->abi_version = NATDETECT_ABI_VERSION;
}

static inline void natdetect_result_init(struct natdetect_result* result) {
    memset(result, 0, sizeof(*result));
    result->struct_size = (uint32_t)sizeof(*result);
    result->abi_version = NATDETECT_ABI_VERSION;
}

/* Runs one detection with options and fills result. Returns the hint result
 * (0..6, also in result->hint) or a NATDETECT_ERR_* code (< 0: no run was
 * made and result is left as it was). Settings given here hold for this run only:
 * afterwards the interface, port, IP mode and server settings are as before
 * the call (server_time and rule_max_age stay, as they do for the C++ entries). */
int natdetect_run(const struct natdetect_options* options, struct natdetect_result* result);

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

#ifdef __cplusplus
}
#endif

#endif /* NATDETECT_C_H */
