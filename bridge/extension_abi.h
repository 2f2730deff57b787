#ifndef KOVAX_BRIDGE_EXTENSION_ABI_H
#define KOVAX_BRIDGE_EXTENSION_ABI_H
/*
 * The C interface between the web host (kovaxd) and a web extension (.so).
 *
 * The host loads an extension with dlopen, calls GetExtensionVersion once, then
 * HttpExtensionProc once per request, on any of its worker threads and for several
 * requests at once. For the duration of one HttpExtensionProc call the extension
 * may use the request block and call its functions from that thread only; the
 * block and every text in it belong to the host.
 *
 * Every callback gets the block's `connection` back and returns nonzero on
 * success, zero on failure.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVAX_EXTENSION_DESCRIPTION_SIZE 256

/* Extension version in the high 16 bits (major) and low 16 bits (minor). */
#define KOVAX_EXTENSION_VERSION(major, minor) (((uint32_t)(major) << 16) | (uint32_t)(minor))

/* Results of HttpExtensionProc. */
#define KOVAX_STATUS_SUCCESS 1u /* a page was sent, or a redirect or local URL requested */
#define KOVAX_STATUS_ERROR 4u   /* the extension's own error page was sent */

typedef struct KovaxExtensionVersion {
    uint32_t version;
    char description[KOVAX_EXTENSION_DESCRIPTION_SIZE]; /* NUL-terminated */
} KovaxExtensionVersion;

typedef struct KovaxRequestBlock {
    uint32_t size;       /* sizeof(KovaxRequestBlock) as the host was built */
    void* connection;    /* the host's identity of this request */
    uint32_t statusCode; /* response status; the extension sets it before sending a header */

    const char* method;      /* "GET", "POST", ... as sent */
    const char* queryString; /* without the "?"; "" when there is none */
    const char* remoteUser;  /* the user the host authenticated; "" when none */

    uint32_t totalBytes;     /* the declared body length */
    uint32_t availableBytes; /* body bytes the host has already received, at data */
    const unsigned char* data;

    /* Reads up to *size further body bytes into buffer and sets *size to the
       count read; 0 bytes or failure mean no more body. */
    int (*readClient)(void* connection, void* buffer, uint32_t* size);
    /* Writes *size body bytes, blocking until they are sent; sets *size to the
       count written. Call sendResponseHeader first. */
    int (*writeClient)(void* connection, const void* buffer, uint32_t* size);
    /* Sends the status line with statusText ("200 Ok") and the header block:
       header lines each ending CR LF, then an empty line. */
    int (*sendResponseHeader)(void* connection, const char* statusText, const char* headers);
    /* Answers the request with a redirection to url. */
    int (*sendRedirect)(void* connection, const char* url);
    /* Answers the request with the content the host serves at the local url
       (a path beginning with "/"). */
    int (*sendUrl)(void* connection, const char* url);

    /* Added later: present only when size reaches past it, and may be NULL.
       Sends length bytes of the regular file open at fd, from offset, as the
       next body bytes, after sendResponseHeader and whatever writeClient
       wrote; further sendFile calls may follow (at most
       KOVAX_MAX_SEND_FILES), writeClient calls may not. The host takes a
       descriptor of its own before it returns, so the extension may close
       and remove the file at once; the bytes go out after HttpExtensionProc
       returns, and a file that has shrunk by then ends the connection short.
       Zero: nothing was taken, write the bytes with writeClient instead. */
    int (*sendFile)(void* connection, int fd, uint64_t offset, uint64_t length);
} KovaxRequestBlock;

#define KOVAX_MAX_SEND_FILES 256

/* The size of a block without sendFile; an extension reads a block that small. */
#define KOVAX_REQUEST_BLOCK_BASE_SIZE (offsetof(KovaxRequestBlock, sendFile))

/* The two entry points every extension exports. */
typedef int (*KovaxGetExtensionVersionFn)(KovaxExtensionVersion* version);
typedef uint32_t (*KovaxHttpExtensionProcFn)(KovaxRequestBlock* request);

#ifdef __cplusplus
}
#endif

#endif
