/*
 * pel: the communication library through which the service reaches the update server.
 *
 * A procedural C interface: plain records, opaque handles with create/delete pairs, callbacks
 * paired with a user pointer, integer results. Nothing here throws and the library has no
 * threads of its own: all network and session work happens inside the polling calls
 * PelCommWork() and PelCommAppWork(), on the thread that calls them. The caller serialises every
 * call into the library (the service holds one process-wide re-entrant lock around each call).
 *
 * Texts are UTF-8. Local paths may use "/" or "\" as separator (the library's own paths are
 * written with backslashes); names that come from the server keep their backslashes on the wire.
 *
 * Re-entrancy: application callbacks (log, error receiver, connection events, answer handlers,
 * comm-app messages, range data handlers) must not call the library's driving functions. Those
 * functions then return PEL_ERR_IN_CALLBACK (or NULL/0 where they return a pointer or a count).
 * Allowed from callbacks: the getters and setters of contexts, sessions and objects, the text,
 * INI, XML, CRC and file helpers. Session job callbacks (PelSessionJob) are part of the work
 * pass and may use the comm, transfer and session functions, but not the work functions.
 */
#ifndef PEL_PEL_H
#define PEL_PEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks results a caller must look at: a failure, or an object that would otherwise leak. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define PEL_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define PEL_NODISCARD __attribute__((warn_unused_result))
#else
#define PEL_NODISCARD
#endif

/* ---------------------------------------------------------------------------------------------
 * Results
 * ------------------------------------------------------------------------------------------- */
#define PEL_OK 0
#define PEL_ERR_FAILED (-1)       /* generic failure */
#define PEL_ERR_NO_OBJECT (-3)    /* PelCommSend: no (live) object */
#define PEL_ERR_NOT_OPEN (-5)     /* PelCommSend: object not open */
#define PEL_ERR_SLOTS_BUSY (-6)   /* PelCommSend: every request slot is busy */
#define PEL_ERR_TOO_LARGE (-7)    /* PelCommSend: payload does not fit the slot buffer */
#define PEL_ERR_CLOSING 7         /* PelCommSend: object is closing */
#define PEL_ERR_IN_CALLBACK (-20) /* called from inside one of the library's callbacks */
#define PEL_ERR_ARGUMENT (-21)    /* missing or invalid argument */
#define PEL_ERR_NO_MEMORY (-22)
#define PEL_ERR_NOT_INITIALIZED (-23)
#define PEL_ERR_NO_SESSION (-24) /* no free session number, or the application refused it */
#define PEL_ERR_PATH (-25)       /* a name would leave its working folder */
#define PEL_ERR_TRUNCATED (-26)  /* the destination buffer was too small */
#define PEL_ERR_INIT_DH (-30)    /* PelInit: file-handle layer */
#define PEL_ERR_INIT_TCP (-31)   /* PelInit: TCP layer */
#define PEL_ERR_INIT_COMM (-32)  /* PelInit: communication list */
#define PEL_ERR_INIT_ZLIB (-33)  /* PelInit: zlib could not be loaded */
#define PEL_ERR_INIT_ENV (-34)   /* PelInit: named settings */
#define PEL_ERR_BUSY (-35)       /* a work pass is already running on this thread */

/* A fixed text for a PEL_... result, for logs; never NULL. */
const char* PelResultToText(int result);

/* ---------------------------------------------------------------------------------------------
 * Start-up, shut-down, log and error reports
 * ------------------------------------------------------------------------------------------- */
#define PEL_LOG_ERROR 0
#define PEL_LOG_WARNING 1
#define PEL_LOG_INFO 2
#define PEL_LOG_DEBUG 3

/* Log receiver. Called on the thread that is inside the library, with the library's state
 * consistent; must not block for long and must not call the library's driving functions.
 * text is valid only during the call. */
typedef void (*PelLogCB)(void* user, int level, const char* text);
/* Sets (or with NULL removes) the log receiver; may be called before PelInit. */
void PelSetLogCallback(PelLogCB cb, void* user);

/* Error-report receiver: module number, code, two texts (may be empty) and the source position.
 * Same calling rules as PelLogCB. Without a receiver the reports have no effect. */
typedef void (*PelErrorReceiverCB)(void* user, int module, int code, const char* text1,
                                   const char* text2, const char* file, int line);
void PelSetErrorReceiver(PelErrorReceiverCB cb, void* user);
/* The library's error-report operation (modules: 37 socket layer, 63 communication objects). */
void PelErrorReport(int module, int code, const char* text1, const char* text2, const char* file,
                    int line);

/* Starts every subsystem in order: file handles (64 slots), TCP, communication list,
 * comm-application list, zlib, named settings. The first failure logs
 * "PelInit failed on <step>" at error level, shuts down what was started and returns the step's
 * PEL_ERR_INIT_... code. PEL_OK on success. */
PEL_NODISCARD int PelInit(void);
/* Shuts everything down in the fixed order (zlib, comm-application list, communication list,
 * TCP, file handles, named settings). Open objects are destroyed (pending requests of the
 * application end with 3); sessions still running are released without further messages. */
void PelExit(void);

/* The single steps, for callers that start the library piece by piece. */
int PelDhInit(int slots);
void PelDhExit(void);
int PelTCPInitialize(void);
void PelTCPExit(void);
int PelCommSystemInit(void);
void PelCommSystemExit(void);
int PelCommAppSystemInit(void);
void PelCommAppSystemExit(void);
int PelZlibSystemInit(void);
void PelZlibSystemExit(void);
int PelEnvironmentInit(void);
void PelEnvironmentExit(void);

/* The shared object PelZlibSystemInit loads (default "libz.so.1"); for tests and packagers. */
void PelZlibSetLibraryName(const char* name);
/* 1 when zlib is loaded with all nine functions, else 0. */
int PelZlibIsLoaded(void);
/* zlib's compress2/uncompress/crc32 through the run-time binding; Z_... results, or -1 (and
 * crc 0) when zlib or the function is missing. */
int PelZlibCompress2(uint8_t* dest, unsigned long* destLen, const uint8_t* src,
                     unsigned long srcLen, int level);
int PelZlibUncompress(uint8_t* dest, unsigned long* destLen, const uint8_t* src,
                      unsigned long srcLen);
unsigned long PelZlibCrc32(unsigned long crc, const uint8_t* data, unsigned int len);

/* Named settings: optional values looked up by name; a missing one means "use the default".
 * Valid between PelEnvironmentInit and PelEnvironmentExit; guarded by their own lock.
 * PelEnvironmentSet with value NULL removes the setting. */
int PelEnvironmentSet(const char* name, const char* value);
/* 1 and the value copied (terminated, truncated to size) when set, else 0. */
int PelEnvironmentGet(const char* name, char* dest, size_t size);

/* Names of the library's time-out settings (decimal milliseconds). */
#define PEL_SETTING_TCP_CONNECT_TIMEOUT "TcpConnectTimeout"           /* default 10000 */
#define PEL_SETTING_TCP_CLOSE_TIMEOUT "TcpCloseTimeout"               /* default 5000 */
#define PEL_SETTING_PROXY_TIMEOUT "ProxyTimeout"                      /* default 10000, per wait */
#define PEL_SETTING_CHECK_CAPABILITY_TIMEOUT "CheckCapabilityTimeout" /* default 2000 */
#define PEL_SETTING_CHECK_CONNECTING_TIMEOUT "CheckConnectingTimeout" /* default 3000 */
#define PEL_SETTING_CHECK_READY_TIMEOUT "CheckReadyTimeout"           /* default 20000 */
#define PEL_SETTING_CHECK_REQUEST_TIMEOUT "CheckRequestTimeout" /* default 10000 (message 17) */
/* Largest web-service answer accepted, in bytes; a longer announced answer is refused before
 * any of it is fetched (session error 9, PELWS_ANSWER_TOO_LARGE). */
#define PEL_SETTING_WEBSERVICE_MAX_ANSWER "WebServiceMaxAnswer"
#define PEL_WEBSERVICE_MAX_ANSWER (16u << 20) /* its default: 16 MiB */

/* ---------------------------------------------------------------------------------------------
 * File layer (thin layer over the platform's files; a handle table of PelDhInit's size + 3)
 * Failures: -1 for handles, sizes and counts; 0 (false) for the others.
 * ------------------------------------------------------------------------------------------- */
#define PEL_FILE_READ 0x01
#define PEL_FILE_WRITE 0x02
#define PEL_FILE_CREATE 0x04   /* create when missing */
#define PEL_FILE_TRUNCATE 0x08 /* empty an existing file */

/* sharing is accepted for compatibility and ignored; permission 0 means 0644. */
PEL_NODISCARD int PelFileOpen(const char* path, int access, int sharing, int permission);
int PelFileClose(int handle);
PEL_NODISCARD int64_t PelFileRead(int handle, void* buffer, int64_t size);
PEL_NODISCARD int64_t PelFileWrite(int handle, const void* buffer, int64_t size);
#define PEL_SEEK_SET 0
#define PEL_SEEK_CUR 1
#define PEL_SEEK_END 2
int64_t PelFileSeek(int handle, int64_t offset, int whence); /* new position */
int64_t PelFileGetSize(int handle);
int64_t PelFileGetTime(int handle); /* modification time, seconds since 1970 */
int64_t PelFileSizeByPath(const char* path);
int PelFileExists(const char* path);
int PelFileDelete(const char* path);
int PelFileRename(const char* from, const char* to);
/* Creates every directory of the path up to its last separator ("a/b/c.txt" creates a and a/b;
 * "a/b/" creates a and a/b). */
int PelFileCreateDirs(const char* path);
int PelDirRemove(const char* path);
/* Removes a directory and everything below it; never follows symbolic links. */
int PelDirRemoveTree(const char* path);
/* Called on the caller's thread inside PelDirList, once per entry (not "." or ".."), never
 * after PelDirList returns; must not call the driving functions. Return nonzero to stop the
 * listing. name is valid only during the call. */
typedef int (*PelDirListCB)(void* user, const char* name, int isDirectory, int64_t size);
int PelDirList(const char* path, PelDirListCB cb, void* user); /* number of entries, or -1 */
int PelFileSetTime(const char* path, int64_t unixTime);
int64_t PelDiskFreeSpace(const char* path); /* bytes available to the caller */

/* Builds a local path from a working folder and a name sent by the server, by the rule the
 * update's extraction uses: the name is read as UTF-8 when valid, else as Windows-1252;
 * backslashes become "/", doubled separators collapse. An empty name, an absolute name, a drive
 * prefix ("C:") or a ".." part is refused with PEL_ERR_PATH; a result that does not fit is
 * PEL_ERR_TRUNCATED. */
PEL_NODISCARD int PelBuildLocalPath(const char* workFolder, const char* remoteName, char* dest,
                                    size_t size);

/* ---------------------------------------------------------------------------------------------
 * Text helpers, CRC-32, INI text engine, XML text reader (pure functions over buffers)
 * ------------------------------------------------------------------------------------------- */
/* zlib-compatible CRC-32: pass 0 first, then the previous result to continue. */
uint32_t PelCrc32(uint32_t crc, const void* data, size_t length);

/* Field number `field` (from 0) of a text separated by `separator`, copied terminated.
 * 1 when the field exists (even if truncated), else 0 (dest then holds ""). */
int PelGetField(const char* text, char* dest, size_t size, int field, char separator);
/* Copies text to dest replacing every `search` by `replace`. Returns the number of
 * replacements, or PEL_ERR_TRUNCATED (dest then holds a terminated prefix). */
int PelReplaceText(const char* text, const char* search, const char* replace, char* dest,
                   size_t size);

typedef struct PelIni PelIni; /* one INI file held as text, with its file name */
#define PEL_INI_TEXT 1
#define PEL_INI_INT 2    /* read: int32_t; write: int32_t */
#define PEL_INI_BOOL 3   /* read: int32_t 1/0 (true only for the value 1) */
#define PEL_INI_BYTE 3   /* write: uint8_t written as a decimal number */
#define PEL_INI_DOUBLE 4 /* read: double */
/* Loads a file (a missing file gives NULL). */
PEL_NODISCARD PelIni* PelIniLoad(const char* path);
/* An INI text from memory (fileName may be NULL). */
PEL_NODISCARD PelIni* PelIniCreate(const char* text, size_t length, const char* fileName);
/* Writes the whole text to path (or to the file it came from when path is NULL): 1 or 0. */
PEL_NODISCARD int PelIniSave(PelIni* ini, const char* path);
/* 1 when section and key exist and the value was stored into dest, else 0. Text values are
 * copied with at most size-1 characters. */
int PelIniRead(const PelIni* ini, const char* section, const char* key, void* dest, size_t size,
               int kind);
/* kind PEL_INI_TEXT: value is a const char*; PEL_INI_INT: const int32_t*; PEL_INI_BYTE:
 * const uint8_t*. 1 on success. */
int PelIniWrite(PelIni* ini, const char* section, const char* key, const void* value, int kind);
/* The current text (terminated) and its length; valid until the next write or release. */
const char* PelIniText(const PelIni* ini, size_t* length);
void PelIniRelease(PelIni* ini);

typedef struct PelXmlDoc PelXmlDoc;
typedef struct PelXmlElement PelXmlElement;
/* Parses elements, attributes and text. Parsing stops after the first top-level element is
 * closed; NULL when the text holds no complete element. */
PEL_NODISCARD PelXmlDoc* PelXmlParse(const char* text, size_t length);
/* First element with this name in document order, or NULL. */
const PelXmlElement* PelXmlFindElement(const PelXmlDoc* doc, const char* name);
const PelXmlElement* PelXmlRoot(const PelXmlDoc* doc);
/* The decoded text directly inside the element (terminated, truncated to size); returns the
 * full length of the text. */
size_t PelXmlElementText(const PelXmlElement* element, char* dest, size_t size);
/* 1 and the decoded value when the attribute exists, else 0. */
int PelXmlElementAttribute(const PelXmlElement* element, const char* name, char* dest, size_t size);
void PelXmlRelease(PelXmlDoc* doc);

/* ---------------------------------------------------------------------------------------------
 * Communication objects (TCP connections and the channels on them)
 * ------------------------------------------------------------------------------------------- */
#define PEL_FRAME_OVERHEAD 32 /* frame bytes around the payload */

#define PELCOMM_TRANSPORT_TCP 2
#define PELCOMM_TRANSPORT_CHANNEL 6
#define PELCOMM_ROLE_CLIENT 1
#define PELCOMM_ROLE_SERVER 2
#define PELCOMM_PROTOCOL_RAW 1
#define PELCOMM_PROTOCOL_FRAMED 4

/* Connection events (PelCommEvent.code). 1000..2999 are passed on to the object's channels. */
#define PELCOMM_EVENT_CONNECTING 1000
#define PELCOMM_EVENT_CONNECTED 1001
#define PELCOMM_EVENT_DISCONNECTED 1003
#define PELCOMM_EVENT_LOST 1004
#define PELCOMM_EVENT_CANNOT_CONNECT 1005
#define PELCOMM_EVENT_SEND_ERROR 1006
#define PELCOMM_EVENT_CLOSE_REQUESTED 10000

/* Request result word (written into the caller's variable). */
#define PELCOMM_RESULT_DONE 0
#define PELCOMM_RESULT_FAILED 1
#define PELCOMM_RESULT_LOST 2
#define PELCOMM_RESULT_NO_ANSWER 3
#define PELCOMM_RESULT_PENDING 4

/* Answer-handler verdicts. */
#define PELCOMM_VERDICT_REJECT (-1) /* request result 1 */
#define PELCOMM_VERDICT_ACCEPT 0    /* request result 0 */
#define PELCOMM_VERDICT_NOT_NOW 1   /* keep the frame, offer it again next pass */
#define PELCOMM_VERDICT_NOT_MINE 2  /* offer it to the next waiting slot */
#define PELCOMM_VERDICT_MORE 3      /* accepted, more answers expected */

/* Object states (PelCommGetState). */
#define PELCOMM_STATE_OPENING 0
#define PELCOMM_STATE_CONNECTING 1
#define PELCOMM_STATE_CONNECTED 2
#define PELCOMM_STATE_CLOSING 3
#define PELCOMM_STATE_CLOSED 4

/* Object error word (PelCommGetError): why a connection ended. */
#define PELCOMM_ERROR_NONE 0
#define PELCOMM_ERROR_ADDRESS 1 /* address text or name resolution */
#define PELCOMM_ERROR_CONNECT 2
#define PELCOMM_ERROR_TIMEOUT 3
#define PELCOMM_ERROR_PROXY 4
#define PELCOMM_ERROR_LOST 5
#define PELCOMM_ERROR_SEND 6

typedef struct PelCommObject PelCommObject;
typedef struct PelCommList PelCommList;

typedef struct PelCommEvent {
    int code;   /* PELCOMM_EVENT_... */
    int handle; /* handle of the object the event happened on */
    int error;  /* PELCOMM_ERROR_... */
} PelCommEvent;

/* Connection-event callback. Called on the thread inside PelCommWork (or PelCommClose's work
 * pass), must not block and must not call the driving functions. ev is valid during the call.
 * Return 0 or 1 for "seen"; for PELCOMM_EVENT_CLOSE_REQUESTED, 2 fails every pending request
 * (result 1) and closes at once, any other answer lets pending requests end first. Unknown
 * codes must be ignored. Called until the object is freed. */
typedef int (*PelCommEventCB)(PelCommObject* obj, const PelCommEvent* ev, void* user);

typedef struct PelFrameInfo {
    uint16_t version;
    uint16_t channel;
    uint16_t id;
    uint8_t flags; /* bit 0: request */
    uint32_t code;
    uint32_t param;
    const uint8_t* payload; /* valid only during the call */
    uint32_t length;
} PelFrameInfo;

/* Answer handler of an object: sees each answer matched to one of its waiting requests (same
 * channel and identifier). Called inside PelCommWork on the driving thread until the object is
 * freed; must not block nor call the driving functions. frame->payload is valid only during
 * the call. Returns a PELCOMM_VERDICT_... value. */
typedef int (*PelCommAnswerCB)(PelCommObject* obj, const PelFrameInfo* frame, void* user);

typedef struct PelCommDescriptor {
    char name[65];           /* e.g. "TCP CLIENT" */
    int transport;           /* PELCOMM_TRANSPORT_... */
    int role;                /* PELCOMM_ROLE_... bits */
    int protocol;            /* PELCOMM_PROTOCOL_... */
    char address[129];       /* TCP: host,port[,proxyOn,proxyHost,proxyPort,methods,user,password];
                                channel: the parent's handle in decimal */
    uint32_t recvBufferSize; /* 0: 65536 */
    uint32_t sendBufferSize; /* 0: 65536 */
    int slots;               /* 0: 3 */
    int urgentSlot;          /* nonzero: one more slot reserved for urgent requests */
    PelCommEventCB eventCb;
    void* eventUser;
    uint32_t config[2]; /* two configuration words, handed on to channels */
} PelCommDescriptor;

void PelCommDescriptorInit(PelCommDescriptor* d);

#define PELCOMM_REQ_DEFAULT 0
#define PELCOMM_REQ_RAW 1
#define PELCOMM_REQ_FRAMED 4
#define PELCOMM_REQFLAG_URGENT 0x1
#define PELCOMM_REQFLAG_NO_ANSWER 0x2

typedef struct PelRequest {
    int kind;            /* PELCOMM_REQ_... */
    const void* payload; /* copied when queued */
    uint32_t length;
    uint32_t repetitions; /* extra sends after a time-out */
    uint32_t timeout;     /* ms per send */
    uint32_t flags;       /* PELCOMM_REQFLAG_... */
    volatile int* result; /* PELCOMM_RESULT_...; must stay valid until it is not 4 */
    uint32_t code;
    uint32_t param;
    uint16_t channel;
} PelRequest;

PEL_NODISCARD PelCommList* PelCommListCreate(void);
void PelCommListDelete(PelCommList* list); /* destroys the objects still in it */
/* Creates an object in list (NULL: the global list); NULL on failure. */
PEL_NODISCARD PelCommObject* PelCommCreate(PelCommList* list, const PelCommDescriptor* d);
/* PEL_OK, or PEL_ERR_NO_OBJECT, PEL_ERR_NOT_OPEN, PEL_ERR_CLOSING, PEL_ERR_SLOTS_BUSY,
 * PEL_ERR_TOO_LARGE, PEL_ERR_ARGUMENT, PEL_ERR_IN_CALLBACK. Sets *result to 4. */
PEL_NODISCARD int PelCommSend(PelCommObject* obj, const PelRequest* request);
/* Marks the object (and its channels) for closing; a work pass closes and frees it and then
 * writes NULL into the owner variable (PelCommSetOwner). */
int PelCommClose(PelCommObject* obj);
/* One pass over the objects of the global list / of one list. */
int PelCommWork(void);
int PelCommListWork(PelCommList* list);
/* The socket of a TCP connection with what it waits for (POLLIN; POLLOUT too while connecting
 * or with unsent bytes), so that the driving thread can sleep in poll() until a pass has
 * something to do instead of for a fixed time. Returns 1 with *out filled, 0 when the object is
 * gone or has no socket. The descriptor stays the library's: never close it, and expect it to be
 * gone after the next pass. */
struct pollfd;
int PelCommGetPollFd(const PelCommObject* obj, struct pollfd* out);
/* The same for every TCP connection of the global list, for a driver that does not hold the
 * connections itself (a comm-app context's own ones): fills at most max entries and returns how
 * many it filled. */
int PelCommGetPollFds(struct pollfd* out, int max);
/* A counter that the work passes advance whenever they move something: a connection's or a
 * session's state or step changed, bytes were sent or received. A driver that finds it
 * unchanged after its passes has nothing to do until a socket gets ready or a time-out falls. */
uint32_t PelWorkActivity(void);

int PelCommSetEventCallback(PelCommObject* obj, PelCommEventCB cb, void* user);
int PelCommSetAnswerHandler(PelCommObject* obj, PelCommAnswerCB cb, void* user);
/* Variable that is set to NULL when the object is freed (NULL: forget it). */
int PelCommSetOwner(PelCommObject* obj, PelCommObject** owner);
#define PELCOMM_OPT_CONFIG1 1
#define PELCOMM_OPT_CONFIG2 2
#define PELCOMM_OPT_HANDLE 3 /* get only */
#define PELCOMM_OPT_STATE 4  /* get only */
#define PELCOMM_OPT_ERROR 5  /* get only */
int PelCommSetOption(PelCommObject* obj, int option, int64_t value);
int PelCommGetOption(const PelCommObject* obj, int option, int64_t* value);
int PelCommGetHandle(const PelCommObject* obj);
int PelCommGetState(const PelCommObject* obj);
/* Channel on an existing object: a descriptor with transport 6 and the parent's handle. */
PEL_NODISCARD PelCommObject* PelCommOpenChannel(PelCommObject* parent, uint32_t sendBufferSize);

/* ---------------------------------------------------------------------------------------------
 * Comm-application contexts and sessions
 * ------------------------------------------------------------------------------------------- */
/* Message classes and codes (PelCommAppMessageCB). */
#define PELCOMMAPP_CLASS_CONNECTION 0
#define PELCOMMAPP_CONNMSG_SETUP 0 /* data: PelConnectionDescriptor*; answer 1 or no session */
#define PELCOMMAPP_CONNMSG_TICK 2  /* once per pass and session; no data */
#define PELCOMMAPP_CLASS_CHECK 1
#define PELCOMMAPP_CHECKMSG_CAPABILITIES 0 /* data: PelCapabilityText*; 3 = ask again */
#define PELCOMMAPP_CHECKMSG_READY 1        /* no data; 2 error, 3 wait, else proceed */
#define PELCOMMAPP_CHECKMSG_ITEM 2         /* data: PelCapabilityItem* */
#define PELCOMMAPP_CHECKMSG_RESULT 3       /* data: int* session error; 1 ok, 2 failed */
#define PELCOMMAPP_CLASS_LOGIN 2
#define PELCOMMAPP_LOGINMSG_START 0  /* data: PelLoginRecord* to fill */
#define PELCOMMAPP_LOGINMSG_VALUE1 1 /* codes 1, 4..7: uint32_t*; 2, 3: const char* (3 chars) */
#define PELCOMMAPP_LOGINMSG_LANGDIR 2
#define PELCOMMAPP_LOGINMSG_VALUE3 3
#define PELCOMMAPP_LOGINMSG_VALUE4 4      /* also sent without data on a 0xFF 0xFF login answer */
#define PELCOMMAPP_LOGINMSG_ACCOUNT 8     /* const char* or NULL */
#define PELCOMMAPP_LOGINMSG_TEMPLATE 9    /* const char* or NULL */
#define PELCOMMAPP_LOGINMSG_DOCVERSION 10 /* const char* or NULL */
#define PELCOMMAPP_LOGINMSG_RESULT 14     /* data: int*; 1 go on to the job, 2 end; asked again */
#define PELCOMMAPP_CLASS_WEBSERVICE 3
#define PELCOMMAPP_WSMSG_SENT 0
#define PELCOMMAPP_WSMSG_TRANSFER 2
#define PELCOMMAPP_WSMSG_RESULT 3 /* data: PelWebServiceAnswer* */
#define PELCOMMAPP_WSMSG_ERROR 4  /* data: PelWebServiceError*; 2 = treat as error */
#define PELCOMMAPP_WSMSG_NODATA 5 /* no data; 1 = ok */
#define PELCOMMAPP_CLASS_LOGOUT 7
#define PELCOMMAPP_LOGOUTMSG_START 0
#define PELCOMMAPP_LOGOUTMSG_END 1 /* data: int* session error */
#define PELCOMMAPP_CLASS_END 8     /* code 0; 3 = wait */
#define PELCOMMAPP_CLASS_ERROR 9   /* code = error code; no data */
#define PELCOMMAPP_CLASS_LOGIN2 10
#define PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER 15       /* data: const char* JSON (<= 1023 chars) */
#define PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL 16       /* no data; 1 = yes */
#define PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH 17    /* data: char[PELCOMMAPP_TEXT_SIZE] */
#define PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT 18 /* data: const char* JSON */

/* Session error codes (session error, class 9 code, class 2 code 14 data). */
#define PELCOMMAPP_ERRORCODE_NOTHING 0
#define PELCOMMAPP_ERRORCODE_INTERNAL 1
#define PELCOMMAPP_ERRORCODE_USER_ABORT 2
#define PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION 3
#define PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION 4
#define PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR 5
#define PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS 6
#define PELCOMMAPP_ERRORCODE_LOGIN_LANGUAGE_NOT_AVAILABLE 8
#define PELCOMMAPP_ERRORCODE_WEBSERVICE 9
#define PELCOMMAPP_ERRORCODE_ONLINESERVICE 10
#define PELCOMMAPP_ERRORCODE_FILE_DOWNLOAD 11
#define PELCOMMAPP_ERRORCODE_FILE_UPLOAD 12
#define PELCOMMAPP_ERRORCODE_FILE_UPLOAD_EXISTS 13
#define PELCOMMAPP_ERRORCODE_USER 14
#define PELCOMMAPP_LOGIN2_NODATA 15
/* The code's name ("PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS"), or "" for an unknown code. */
const char* PelCommAppErrorToText(int code);

/* Session flags (PelSessionGetFlags). */
#define PELSESSION_FLAG_ANSWER_SEEN 0x1
#define PELSESSION_FLAG_CAPABILITY1 0x2
#define PELSESSION_FLAG_CAPABILITY4 0x4

/* Wire message codes used by sessions, transfers and web-service calls. */
#define PELMSG_LOGIN_JSON 4
#define PELMSG_CAPABILITIES 17
#define PELMSG_LOGIN_BINARY 20
#define PELMSG_STATUS_TEXT 27
#define PELMSG_WEBSERVICE 29
#define PELMSG_FILE_ANNOUNCE 60
#define PELMSG_UPLOAD_LARGE 84
#define PELMSG_RANGE 86
#define PELMSG_UPLOAD 87
#define PELMSG_RANGE_SHORT 88
#define PELMSG_LOGIN_START 224
#define PELMSG_LOGOUT 250

#define PELCOMMAPP_TEXT_SIZE 1024

typedef struct PelCommApp PelCommApp;
typedef struct PelSession PelSession;

/* The comm-app message callback. The session's callback is asked first; when it answers 0 the
 * context's is asked. Called on the thread inside PelCommAppWork/PelCommWork (or inside
 * PelWebServiceCall/PelCommAppStartSession for PELCOMMAPP_CONNMSG_SETUP); must not block and
 * must not call the driving functions. Answers: 1 handled/yes/proceed, 2 refused or failed,
 * 3 wait (ask again later), 0 not handled. data (see the codes above) is valid only during the
 * call; records handed in for filling may be written up to their documented sizes. */
typedef int (*PelCommAppMessageCB)(PelCommApp* ctx, PelSession* session, int msgClass, int code,
                                   void* data);

typedef struct PelCommAppSettings {
    char reserved[128];
    uint32_t timeout;           /* ms per request; default 8000 */
    uint32_t repetitions;       /* default 2 */
    uint32_t downloadBlockSize; /* default 16384 */
    uint32_t uploadBlockSize;   /* default 16384; also the receive size of login channels */
    PelCommAppMessageCB messageCb;
    uint32_t flags; /* PELCOMMAPP_FLAG_... */
    void* user;
    uint32_t appId;
    PelCommList* list; /* NULL: the global list */
} PelCommAppSettings;
#define PELCOMMAPP_FLAG_OWN_CONNECTION 8 /* each session opens its own connection */

/* Connection descriptor filled by the application on PELCOMMAPP_CONNMSG_SETUP. */
typedef struct PelConnectionDescriptor {
    char address[129]; /* "host,port" or "host,port,1,proxyHost,proxyPort,methods[,user,pw]" */
    uint32_t config[2];
    PelCommEventCB eventCb;
    void* eventUser;
    uint32_t recvBufferSize;
    uint32_t sendBufferSize;
} PelConnectionDescriptor;

typedef struct PelCapabilityText {
    uint32_t size; /* PELCOMMAPP_TEXT_SIZE */
    uint32_t reserved;
    char text[PELCOMMAPP_TEXT_SIZE]; /* fill with e.g. "1,4,104"; empty skips the check */
} PelCapabilityText;

typedef struct PelCapabilityItem {
    uint32_t uploadBlockSize; /* the context's values; written back after the call */
    uint32_t downloadBlockSize;
    const char* text; /* the item, "number#value" */
    int number;
    int value;
} PelCapabilityItem;

#define PELLOGIN_KIND_BINARY 1
#define PELLOGIN_KIND_JSON 2
typedef struct PelLoginRecord {
    uint32_t status; /* set by the application when it filled the record */
    uint32_t kind;   /* preset PELLOGIN_KIND_BINARY */
    char language[8];
    char text[PELCOMMAPP_TEXT_SIZE]; /* the login document (UTF-8), terminated; empty: none */
} PelLoginRecord;

#define PELWS_ANSWER_PRESENT 0x1
#define PELWS_ANSWER_INCOMPLETE 0x2 /* the fetch failed: text is empty */
#define PELWS_ANSWER_TOO_LARGE 0x4  /* with INCOMPLETE: the announced length was over the limit */
typedef struct PelWebServiceAnswer {
    uint32_t flags;   /* PELWS_ANSWER_... */
    const char* text; /* terminated; never read beyond length + 1 bytes */
    uint32_t length;
    uint32_t announced; /* the length the server announced (also when nothing was fetched) */
    uint32_t limit;     /* the largest answer accepted (PEL_SETTING_WEBSERVICE_MAX_ANSWER) */
} PelWebServiceAnswer;

typedef struct PelWebServiceError {
    const char* text; /* the errorInfo text, or NULL */
    int number;
} PelWebServiceError;

/* A session's job. Each callback runs inside PelCommAppWork on the driving thread, once per pass
 * while its phase lasts, and returns 1 done, 2 failed/gave up, 0 still running (ask again next
 * pass). Job callbacks are part of the work pass: they may use the comm, transfer and session
 * functions, but not PelCommWork/PelCommAppWork, and must not block. Missing callbacks count as
 * done. release is called exactly once, when the session is removed; userData is the job's
 * copy and lives until then. */
typedef int (*PelJobCB)(PelSession* session, void* userData);
typedef struct PelSessionJob {
    PelJobCB init;
    PelJobCB work;
    PelJobCB finish;
    PelJobCB release;
    unsigned char userData[16];
} PelSessionJob;

void PelCommAppSettingsInit(PelCommAppSettings* settings);
/* NULL on failure or inside a callback. */
PEL_NODISCARD PelCommApp* PelCommAppCreate(PelCommObject* connection,
                                           const PelCommAppSettings* settings);
/* Requests deletion; a later pass frees the context when its sessions have ended and writes
 * NULL into *contextVariable. Repeated calls are ignored. */
int PelCommAppDelete(PelCommApp** contextVariable);
int PelCommAppWork(void);
PelCommObject* PelCommAppGetConnection(PelCommApp* ctx, PelSession* session);

#define PELCOMMAPP_OPT_TIMEOUT 1
#define PELCOMMAPP_OPT_REPETITIONS 2
#define PELCOMMAPP_OPT_DOWNLOAD_BLOCK 3
#define PELCOMMAPP_OPT_UPLOAD_BLOCK 4
#define PELCOMMAPP_OPT_FLAGS 5
#define PELCOMMAPP_OPT_APPID 6
#define PELCOMMAPP_OPT_LAST_ERROR 7 /* get only */
#define PELCOMMAPP_OPT_DELETING 8   /* get only */
int PelCommAppSetOption(PelCommApp* ctx, int option, int64_t value);
int PelCommAppGetOption(const PelCommApp* ctx, int option, int64_t* value);
void* PelCommAppGetUser(const PelCommApp* ctx);

/* Starts a session running job (the library's internal operation, also used by the update
 * protocol). parent: for a child session, which shares the parent's connection and skips the
 * connect check, login and logout. NULL when no session number is free or the application
 * refused the connection setup. */
PEL_NODISCARD PelSession* PelCommAppStartSession(PelCommApp* ctx, const PelSessionJob* job,
                                                 PelCommAppMessageCB cb, int child,
                                                 PelSession* parent);
int PelSessionGetNumber(const PelSession* s);
int PelSessionGetError(const PelSession* s);
/* Sets the session's error without a class 9 message. */
void PelSessionSetError(PelSession* s, int error);
/* Library-wide error operation: stores the error as the context's last error and in the
 * session (scope 0), in every session of the context (scope 1) or in every top-level session
 * (scope 2), and sends class 9 to each session's callback, then unhandled to the context's. */
#define PELSESSION_SCOPE_ONE 0
#define PELSESSION_SCOPE_ALL 1
#define PELSESSION_SCOPE_TOP 2
void PelSessionSetErrorReport(PelSession* s, int error, int scope);
uint32_t PelSessionGetFlags(const PelSession* s);
PelCommApp* PelSessionGetContext(const PelSession* s);
void* PelSessionGetUserData(PelSession* s); /* the job's 16 bytes */
void PelSessionSetMessageCB(PelSession* s, PelCommAppMessageCB cb);
void PelSessionSetKeepConnection(PelSession* s, int keep);
/* Sends a message to the session's callback, then unhandled to the context's. */
int PelSessionMessage(PelSession* s, int msgClass, int code, void* data);

/* ---------------------------------------------------------------------------------------------
 * File transfer jobs
 * ------------------------------------------------------------------------------------------- */
#define PELTRANSFER_ERROR_NONE 0
#define PELTRANSFER_ERROR_INTERNAL 1
#define PELTRANSFER_ERROR_LOST 2
#define PELTRANSFER_ERROR_REFUSED 3
#define PELTRANSFER_ERROR_NO_ANSWER 4
#define PELTRANSFER_ERROR_ZERO_FILE 5
#define PELTRANSFER_ERROR_SHORT_ANSWER 6
#define PELTRANSFER_ERROR_EMPTY_BLOCK 7
#define PELTRANSFER_ERROR_WRITE 8
#define PELTRANSFER_ERROR_CANCELLED 10
#define PELTRANSFER_ERROR_LOCAL_FILE 11
#define PELTRANSFER_ERROR_OFFSET 13

#define PELTRANSFER_RUNNING 0
#define PELTRANSFER_FAILED 1
#define PELTRANSFER_DONE 2

typedef struct PelTransfer PelTransfer;

/* Extra answer handler: sees every answer of the job first, inside PelCommWork on the driving
 * thread, until the job is released. Return PELCOMM_VERDICT_NOT_MINE to let the job handle it,
 * any other verdict to decide it. Same rules as PelCommAnswerCB. */
typedef int (*PelTransferAnswerCB)(void* user, const PelFrameInfo* frame);
/* Range data handler: writes one block at its offset. Called inside PelCommWork on the thread
 * that drives the library, once per accepted block and never after the job is released; must
 * not block for long nor call the driving functions. Returns 0, or a PELTRANSFER_ERROR_... code
 * that fails the job. data is valid only during the call. */
typedef int (*PelRangeDataCB)(void* user, uint32_t offset, const uint8_t* data, uint32_t length);

/* Pacing of block requests: asked before each block request of a download or range fetch
 * (not of an upload), on the thread that drives the library, inside PelCommWork or the step
 * that runs the transfer. Must not block nor call the driving functions. length is the block
 * about to be requested. 1: request it now (the callback counts the bytes as spent); 0: not yet,
 * the job asks again on a later pass. Never called after the job is released. */
typedef int (*PelPaceCB)(void* user, uint32_t length);

typedef struct PelTransferParams {
    PelCommObject* connection; /* the session's connection */
    uint16_t channel;          /* the session number */
    uint32_t blockSize;
    uint32_t parallel; /* channels; at least 1 */
    uint32_t repetitions;
    uint32_t timeout; /* ms */
    PelTransferAnswerCB extraHandler;
    void* extraUser;
    PelPaceCB pace; /* NULL: every block is requested at once */
    void* paceUser;
} PelTransferParams;

/* Download remoteName (sent unchanged) into localPath through TEMP.TMP in its folder. */
PEL_NODISCARD PelTransfer* PelTransferDownloadFile(const PelTransferParams* p,
                                                   const char* remoteName, const char* localPath);
/* Upload localPath in blocks (87 up to 16384 bytes per block, else 84) and the end block. */
PEL_NODISCARD PelTransfer* PelTransferUploadFile(const PelTransferParams* p, const char* localPath);
/* Fetch [start, start+length) into fileHandle (>= 0), into buffer (size bytes), or through
 * handler (when not NULL, it is used for every block). */
PEL_NODISCARD PelTransfer* PelTransferFetchRange(const PelTransferParams* p, uint32_t start,
                                                 uint32_t length, int fileHandle, uint8_t* buffer,
                                                 size_t size, PelRangeDataCB handler,
                                                 void* handlerUser);
/* PELTRANSFER_RUNNING, _FAILED or _DONE. */
PEL_NODISCARD int PelTransferStep(PelTransfer* t);
int PelTransferGetError(const PelTransfer* t);
uint64_t PelTransferGetBytes(const PelTransfer* t); /* bytes received or sent so far */
uint32_t PelTransferGetSize(const PelTransfer* t);  /* announced or requested size */
void PelTransferCancel(PelTransfer* t);
/* Frees the job; allowed at any time, also while it runs. Its channels close on the next work
 * pass, and none of its handlers runs after this call. */
void PelTransferRelease(PelTransfer* t);
/* Job error to the request-result mapping text, for logs. */
const char* PelTransferErrorToText(int error);

/* ---------------------------------------------------------------------------------------------
 * Web-service exchange
 * ------------------------------------------------------------------------------------------- */
/* Starts a session that logs in, sends the request text (message 29), fetches the announced
 * answer and reports it as class 3 code 3 (and code 4 for an error element). cb becomes the
 * session's message callback. PEL_OK when the session was created. The answer's memory grows
 * with the bytes that arrive; an announced length over PEL_SETTING_WEBSERVICE_MAX_ANSWER ends
 * the session with error 9 before anything is fetched. */
PEL_NODISCARD int PelWebServiceCall(PelCommApp* ctx, const char* request, PelCommAppMessageCB cb,
                                    uint32_t flags, void* extra);

#ifdef __cplusplus
}
#endif

/* The update protocol and the packet archive. */
#include "pel/pelupdate.h"

#endif /* PEL_PEL_H */
