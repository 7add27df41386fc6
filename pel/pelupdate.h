/*
 * pel: the update protocol and the packet archive (included by pel.h; not used alone).
 *
 * The update protocol brings a working folder up to the state the update server holds for the
 * product named in the login: list download, comparison, difference list, packet, download and
 * extraction. The run is a resumable state machine driven by PelUpdateStep(); its progress lives
 * in UPDATE.INI in the working folder so that an interrupted run continues where it stopped.
 * One run at a time per process; the caller's lock covers every call.
 */
#ifndef PEL_PELUPDATE_H
#define PEL_PELUPDATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Packet archive (read only)
 * ------------------------------------------------------------------------------------------- */
#define PELARCHIVE_METHOD_STORED 0
#define PELARCHIVE_METHOD_ZLIB 1

typedef struct PelArchive PelArchive;

typedef struct PelArchiveEntry {
    const char* name; /* the entry's name as stored (terminated); valid while the archive is */
    uint32_t length;  /* length of the entry's data area */
    uint32_t offset;  /* file offset of the data area */
    uint16_t method;  /* PELARCHIVE_METHOD_... */
    uint16_t flags;   /* 0x1000: a file (only those are listed) */
} PelArchiveEntry;

/* Opens an archive file; targetDir is used for entries extracted without a target path.
 * NULL on an unreadable or wrong header, an unreadable directory block, a directory block that
 * does not start past the end of the one before, or a missing name. */
PelArchive* PelArchiveOpen(const char* path, const char* targetDir);
/* The same over a caller's buffer, which must outlive the archive. */
PelArchive* PelArchiveOpenMemory(const void* data, size_t size, const char* targetDir);
/* Iterates the file entries in directory order; NULL at the end. */
const PelArchiveEntry* PelArchiveFirst(PelArchive* archive);
const PelArchiveEntry* PelArchiveNext(PelArchive* archive);
/* Number of file entries. */
uint32_t PelArchiveCount(const PelArchive* archive);
/* Looks the name up (doubled backslashes reduced, case ignored) and extracts that entry to
 * targetPath (relative to the target folder, or NULL for the entry's own name). Nothing is
 * written outside the target folder and no link inside it is followed. The entry is written
 * under a temporary name and replaces the target only when complete; a target that cannot be
 * replaced in place (busy, a link, not a regular file) is moved aside to its name + "_T".
 * 0 on success, -1 on any error (the old file then stays as it was). */
int PelArchiveExtract(PelArchive* archive, const char* entryName, const char* targetPath);
void PelArchiveClose(PelArchive* archive);

/* ---------------------------------------------------------------------------------------------
 * Update protocol
 * ------------------------------------------------------------------------------------------- */
/* Message codes (PelUpdateMessageCB). */
#define PELUPDATE_MSG_STATE 0
#define PELUPDATE_MSG_INSTALL 1
#define PELUPDATE_MSG_LIST_DOWNLOAD 2
#define PELUPDATE_MSG_TOTAL 3
#define PELUPDATE_MSG_COMPARE_PROGRESS 4
#define PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE 5
#define PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS 6
#define PELUPDATE_MSG_INSTALL_PROGRESS 8
#define PELUPDATE_MSG_SERVER_VALUE 9 /* 9, 10 and 11 */
#define PELUPDATE_MSG_SERVER_VALUE2 10
#define PELUPDATE_MSG_SERVER_VALUE3 11
#define PELUPDATE_MSG_ERROR 12
#define PELUPDATE_MSG_COMPARE 13
#define PELUPDATE_MSG_PROJECT_OPTION 14
#define PELUPDATE_MSG_INSTALL_FILE 16
#define PELUPDATE_MSG_LANGUAGE_CHANGED 17
#define PELUPDATE_MSG_STEP_FAILED 18

/* Phases (value of PELUPDATE_MSG_STATE). */
#define PELUPDATE_PHASE_STARTED 0
#define PELUPDATE_PHASE_LIST_DOWNLOAD 1
#define PELUPDATE_PHASE_COMPARING 2
#define PELUPDATE_PHASE_UPLOADING 3
#define PELUPDATE_PHASE_WAIT_PACKET 4
#define PELUPDATE_PHASE_PREPARE_PACKET 5
#define PELUPDATE_PHASE_DOWNLOADING 6
#define PELUPDATE_PHASE_EXTRACTING 7
#define PELUPDATE_PHASE_RECHECKING 8
#define PELUPDATE_PHASE_FINISHED 9
#define PELUPDATE_PHASE_WAITING 10
#define PELUPDATE_PHASE_RESUMING 11

/* Values of PELUPDATE_MSG_INSTALL. */
#define PELUPDATE_INSTALL_STARTS 0
#define PELUPDATE_INSTALL_ENDED 1
#define PELUPDATE_INSTALL_WAITING 2

/* Error codes (value of PELUPDATE_MSG_ERROR). */
#define PELUPDATE_ERROR_COMMUNICATION_HANDLE 1
#define PELUPDATE_ERROR_CANT_CONNECT_OSTERO 2
#define PELUPDATE_ERROR_FILE_DOWNLOAD 3
#define PELUPDATE_ERROR_CHECK_FILES 4
#define PELUPDATE_ERROR_EXTRACT_FILES 5
#define PELUPDATE_ERROR_LANGUAGE_NOT_UPDATEABLE 7
#define PELUPDATE_ERROR_INSTALL_FILES 8
#define PELUPDATE_ERROR_CANT_CONNECT_PORTAL 9
#define PELUPDATE_ERROR_FILE_OPEN 10
#define PELUPDATE_ERROR_CANT_UPLOAD_DIFFLIST 11
#define PELUPDATE_ERROR_OSTERO_PACKET_CREATE 12
#define PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD 13
#define PELUPDATE_ERROR_CANT_GET_CHECKSUMM 14
#define PELUPDATE_ERROR_INTERNAL 15
#define PELUPDATE_ERROR_FILELOAD_NO_ANSWER 16
#define PELUPDATE_ERROR_FILELOAD_ZERO_FILE 17
#define PELUPDATE_ERROR_FILELOAD_DATAERROR 18
#define PELUPDATE_ERROR_FILELOAD_FILEERROR 19
#define PELUPDATE_ERROR_HARDWARE 20
#define PELUPDATE_ERROR_FILE_RENAME 21
#define PELUPDATE_ERROR_ACCESS 22
#define PELUPDATE_ERROR_ARCHIVE_OPEN 23  /* the packet is not an archive */
#define PELUPDATE_ERROR_ARCHIVE_EMPTY 24 /* the archive has no entries */
#define PELUPDATE_ERROR_ARCHIVE_ENTRY 25 /* an entry could not be extracted */
/* The error's name ("PELUPDATE_ERROR_ACCESS"), or "" for an unknown code. */
const char* PelUpdateErrorToText(int error);

/* Run results (second value of phase 9). */
#define PELUPDATE_RESULT_FAILED 0
#define PELUPDATE_RESULT_UPDATED 1
#define PELUPDATE_RESULT_NOTHING_TO_UPDATE 2
#define PELUPDATE_RESULT_MINIMAL_SET 3     /* a further run must continue */
#define PELUPDATE_RESULT_STILL_DIFFERENT 5 /* files differed after five extraction rounds */

/* PelUpdateStep results. */
#define PELUPDATE_STEP_AGAIN 0
#define PELUPDATE_STEP_FINISHED 1
#define PELUPDATE_STEP_STOPPED_LISTS 3  /* stopped for lack of disk space (stop code 1) */
#define PELUPDATE_STEP_STOPPED_PACKET 4 /* stopped for lack of disk space (stop code 2) */

/* Entry flags. */
#define PELUPDATE_FLAG_COMPRESSED 0x1  /* Z: field 8 holds the compressed size */
#define PELUPDATE_FLAG_LANGUAGE 0x2    /* S: named relative to the language folder */
#define PELUPDATE_FLAG_OPTION 0x4      /* O: project option */
#define PELUPDATE_FLAG_MINIMAL 0x10    /* B: belongs to the minimal set */
#define PELUPDATE_FLAG_REPORTED 0x1000 /* reported as a project option */

#define PELUPDATE_NAME_SIZE 136
#define PELUPDATE_PATH_SIZE 1024

/* A parsed list line, or a local file's record during the comparison (flags 0). */
typedef struct PelUpdateEntry {
    char name[PELUPDATE_NAME_SIZE];      /* as listed (bytes as sent), language folder in front
                                            for S entries; doubled backslashes reduced */
    char localPath[PELUPDATE_PATH_SIZE]; /* working folder + name, UTF-8 with "/"; empty when
                                            the name would leave the working folder */
    uint32_t size;
    uint32_t compressedSize;
    uint32_t number; /* list field 3 */
    uint32_t flags;  /* PELUPDATE_FLAG_... */
    uint32_t crc;
} PelUpdateEntry;

/* The record handed with each update message. The three 32-bit values carry what the code
 * defines; texts and records travel in their own typed fields (never NULL for code 12 texts).
 *   code 12: value = error, text1/text2 = file names or "".
 *   code 13: entry, local.
 *   code 14: value 0, value2 1, entry: an O-flagged entry was parsed; value 1, text1 = local
 *            path, entry, local: a file was examined by the comparison.
 *   code 16: text1 = local path, entry = the list entry of the file about to be extracted.
 *   code 17: text1 = the new language folder. */
typedef struct PelUpdateMsg {
    uint32_t value;
    uint32_t value2;
    uint32_t value3;
    const char* text1;
    const char* text2;
    const PelUpdateEntry* entry;
    const PelUpdateEntry* local;
    void* user;
    uint32_t user2;
} PelUpdateMsg;

/* Update message callback. Called on the thread inside PelUpdateStep, PelCommAppWork or
 * PelCommWork; must not block and must not call the driving functions (it may call
 * PelUpdateSetMustContinue). message and everything it points to are valid only during the
 * call. The answer matters for code 13 (1: the file must be updated) and code 16 (nonzero stops
 * the extraction with error 8); answer 0 otherwise. */
typedef int (*PelUpdateMessageCB)(int code, const PelUpdateMsg* message);

/* Extensions to leave out of the comparison ("tmp", "bak"; case ignored). */
typedef struct PelUpdateExclusions PelUpdateExclusions;
/* A comma-separated list ("tmp,bak" or ".tmp,.bak"); NULL when out of memory. */
PelUpdateExclusions* PelUpdateExclusionsCreate(const char* extensions);
/* Only for lists that were never handed to PelUpdateStart. */
void PelUpdateExclusionsRelease(PelUpdateExclusions* list);

struct PelCommApp;
typedef struct PelUpdateParams {
    char language[3];              /* two letters, e.g. "DE" */
    char languageDir[4];           /* empty: the language code; "." puts every file in workDir */
    PelUpdateExclusions* excluded; /* owned by the run from PelUpdateStart on, or NULL */
    char workDir[260];             /* the working folder ("/" or "\" at the end optional) */
    PelUpdateMessageCB messageCb;
    struct PelCommApp* context;
    void* user;     /* handed back in every message */
    uint32_t user2; /* handed back in every message */
    /* Paces the block requests of the run's downloads (PelPaceCB, pel.h); NULL: no pacing. */
    int (*pace)(void* user, uint32_t length);
    void* paceUser;
} PelUpdateParams;

void PelUpdateParamsClear(PelUpdateParams* params);
/* Clears the run state, copies the parameters, sends phase 0 and code 6 value 0. 1 on
 * success, 0 for missing parameters or inside a callback. */
int PelUpdateStart(const PelUpdateParams* params);
/* One action of the run: PELUPDATE_STEP_AGAIN, _FINISHED (also when no run is active),
 * _STOPPED_LISTS or _STOPPED_PACKET. */
int PelUpdateStep(void);
/* Winds the run down: the next steps end its sessions and waits and finish with result 0
 * unless a step had already set another. */
void PelUpdateCancel(void);
/* Closes the packet file and releases the lists, the archive, the INI text and the exclusions;
 * sessions still running finish on their own. Always 1. */
int PelUpdateEnd(void);
/* Writes [INIT] MUST_CONTINUE (1 for flag 1, else 0) with CLEAN and saves UPDATE.INI.
 * 1 on success, 0 without a run or when the file cannot be written. */
int PelUpdateSetMustContinue(int flag);
/* The library's handler of the update's session messages (a PelCommAppMessageCB). An
 * application that installs its own session callback passes on what it does not handle. */
int PelUpdateSessionCB(struct PelCommApp* ctx, struct PelSession* session, int msgClass, int code,
                       void* data);

int PelUpdateSystemInit(void);
void PelUpdateSystemExit(void);

/* The clock every wait of the run is timed by: monotonic milliseconds. NULL restores the
 * system's monotonic clock. Set it while no run is active; called on the driving thread. */
typedef uint64_t (*PelUpdateClockCB)(void* user);
void PelUpdateSetClock(PelUpdateClockCB clock, void* user);

/* Names of the update's settings (decimal). */
#define PEL_SETTING_UPDATE_PARALLEL "UpdatePacketParallel" /* requests in flight; default 4 */

#ifdef __cplusplus
}
#endif

#endif /* PEL_PELUPDATE_H */
