// The update query: one request for a device identity, the chunked reply
// decoded, and its keyed values copied into the caller's buffers.
#pragma once

#include "server/http.h"

// Raw reply and decoded reply stores.
constexpr unsigned long kReplyStoreBytes = 512000;

// Sizes of the caller's buffers (owned by the download stage). Each value is
// stored with a zero byte behind it, so it must be shorter than its buffer;
// only an image text of exactly kImageTextBytes characters fills its buffer
// with no zero byte behind it, so its digest must read at most that many.
constexpr unsigned long kSumBytes = 40;
constexpr unsigned long kImageTextBytes = 400000;
constexpr unsigned long kTypeBytes = 20;
constexpr unsigned long kVersionBytes = 32;
constexpr unsigned long kDescBytes = 200;

// Why a stored reply could not be taken apart; 0 when it could.
enum ReplyResult : int {
    kReplyOk = 0,            // decoded up to the zero-size chunk, every value whole
    kReplyNoBody = 1,        // no CR LF CR LF before a zero byte or the end of the store
    kReplyBadChunkSize = 2,  // chunk-size line empty, over 7 characters or not hexadecimal
    kReplyBadFraming = 3,    // chunk-size line or chunk data not followed by CR LF
    kReplyCutShort = 4,      // the stored reply (up to a zero byte) ends before the last chunk
                             // or before Content-Length bytes of body
    kReplyTooLong = 5,       // the decoded text would not fit its store
    kReplyBadValue = 6,      // a value without its CR, or longer than its buffer
    kReplyBadSize = 7,       // SIZE below 0 or beyond the text, or above the image buffer
                             // with a text that does not match the SUM
    kReplyBadImage = 8,      // the FILE text holds a zero byte
    kReplyNoImage = 9,       // decoded, but "SIZE:" or "FILE:" is missing
    kReplyBadQuery = 10,     // the identity does not fit the query area; nothing was sent
    kReplyBadLength = 11,    // more body than Content-Length, or a Content-Length that is no number
    // Whole, its FILE text SIZE characters long and matching its SUM, but SIZE
    // is above the image buffer: firmware that the updater cannot take.
    kReplyImageTooLarge = 12,
};
const char* to_string(ReplyResult r);

// One run's side of the server: the raw reply as http stored it, its decoded
// text (a package's body takes the same place), where the body begins in it,
// what taking it apart found, and the transport's stop and failure. The
// download stage reads the store back after the query has returned, so it
// belongs to the run, never to the process: two runs side by side each have
// their own. About 1 MB: keep it in a run, not on a stack.
struct ReplyStore {
    unsigned char http_stream[kReplyStoreBytes];
    unsigned char unchunked[kReplyStoreBytes];
    unsigned long decodedBodyAt = 0;    // where the body begins in unchunked
    ReplyResult lastResult = kReplyOk;  // what the last takeReply or takeBody found
    HttpExchange exchange;
};

// Asks for "update.php?id=<id>" (the reply into store) and fills sum, image, type, version and desc
// from the reply; returns the SIZE value (characters of image text).
//
// A reply that cannot be taken apart whole (see ReplyResult) changes nothing
// but the SUM buffer, which it empties: no digest equals an empty text, so the
// caller tries again. A reply that decodes but carries no image (no "SIZE:" or
// no "FILE:") brings an empty image text: the image buffer and the SUM buffer
// are emptied together, and then the reply's values copied, so its SUM is
// checked against the empty text and never against an earlier reply's image.
// A DESC longer than its buffer is cut (it is never shown). Other keys that
// are absent leave their buffers as they were.
//
// An image too large for the image buffer (kReplyImageTooLarge: SIZE above
// kImageTextBytes, and the whole FILE text of SIZE characters has the reply's
// SUM) brings an empty image text and the reply's values, and the SIZE is
// returned: only such a reply gives a SIZE above kImageTextBytes. A SIZE that
// the text does not bear out, or whose text does not match the SUM, is a
// damaged reply (kReplyBadSize), asked for again.
int HTTP_QUERY_MD5(ReplyStore& store, char* sum, unsigned char* image, char* type, char* version,
                   char* desc, const char* id);

// Takes apart the reply that is stored in store.http_stream (as http leaves it: the
// bytes received, then zeros) into the caller's buffers, as HTTP_QUERY_MD5
// does after the exchange. Returns the SIZE value; *result, when given, tells
// why the attempt cannot succeed.
int takeReply(ReplyStore& store, char* sum, unsigned char* image, char* type, char* version,
              char* desc, ReplyResult* result = nullptr);

// What the last takeReply (or HTTP_QUERY_MD5) found.
ReplyResult lastReplyResult(const ReplyStore& store);

// Takes apart a body that is already decoded (a firmware package: the body
// of a reply as the server sends it, kept in a file) exactly as takeReply
// takes apart a reply's decoded text: it is put into the decoded store (so
// replySignature reads its SIG: line) and its values go into the caller's
// buffers under the same rules (behind a line break that takes the header's
// place). A body too long for the store is kReplyTooLong, one holding a zero
// byte kReplyCutShort; either leaves the store without it.
int takeBody(ReplyStore& store, const unsigned char* body, unsigned long length, char* sum,
             unsigned char* image, char* type, char* version, char* desc,
             ReplyResult* result = nullptr);

// The body of the text that takeReply or takeBody decoded last (in
// store.unchunked, behind the header): *body points at it; returns its length.
unsigned long decodedBody(const ReplyStore& store, const unsigned char** body);

// What a reply (or package) says it is meant for, by its FOR: line:
//
//   FOR:PREFIX            the catalogue entry of PREFIX, which every VMC whose
//                         identity begins PREFIX gets ("*": the empty prefix)
//   FOR:PREFIX candidate  a staged rollout's candidate under PREFIX, served to
//                         the identity that asked, not to every VMC under PREFIX
//
// PREFIX is upper-case hexadecimal, at most a whole identity (118 digits).
enum ReplyScope : int {
    kScopeUnstated = 0,   // no FOR: line (an older server or package)
    kScopeEntry = 1,      // the catalogue entry of the prefix
    kScopeCandidate = 2,  // a rollout's candidate under the prefix
    kScopeMalformed = 3,  // a FOR: line that says neither
};
// Room for the longest prefix (a whole identity) and its zero byte.
constexpr unsigned long kPrefixBytes = 120;
// The scope of the text that takeReply or takeBody decoded last; prefix (of
// kPrefixBytes) gets the prefix for kScopeEntry and kScopeCandidate, else "".
ReplyScope replyMeantFor(const ReplyStore& store, char* prefix);

// The status code of the reply stored in store.http_stream (0 when the store holds
// no "HTTP/x.y NNN" status line), and in text (textBytes > 0) the first line
// of its body that holds anything, as the decoded store last filled by
// takeReply has it: printable ASCII only (any other byte becomes '?'), cut to
// textBytes - 1 characters, always ended by a zero byte.
int replyStatus(const ReplyStore& store, char* text, unsigned long textBytes);

// Decodes rawLength bytes of raw reply (header, then body) into out: the
// header without its CR bytes, then the body's text: the chunks' data when the
// header says "Transfer-Encoding: chunked", otherwise the body as it came
// (Content-Length bytes of it, or all up to a zero byte). Writes at most
// outCapacity - 1 bytes and a zero byte behind them; *outLength gets the count.
ReplyResult unchunk(const unsigned char* raw, unsigned long rawLength, unsigned char* out,
                    unsigned long outCapacity, unsigned long* outLength);

// Position of the first occurrence of word in text (both zero-terminated),
// counted from 0; 0 when it does not occur, so an occurrence at 0 reads as none.
int znajdzWyraz(const unsigned char* text, const unsigned char* word);

// Results of ppar.
enum ValueResult : int {
    kValueOk = 0,       // copied, with a zero byte behind it
    kValueAbsent = 1,   // the key does not occur; out untouched
    kValueUnended = 2,  // no CR after the key within the text; out untouched
    kValueTooLong = 3,  // the value does not fit out with its zero byte; out untouched
};

// Copies the value of key (the bytes behind it up to the next CR) from the
// first textLength bytes of text (zero-terminated) into out.
ValueResult ppar(const unsigned char* text, unsigned long textLength, const unsigned char* key,
                 unsigned char* out, unsigned long outCapacity);

// Copies the FILE text, exactly SIZE bytes, and a zero byte behind them (when
// SIZE < outCapacity) into out. Returns the SIZE value, or -1 with *result set (and out untouched)
// when the text has no usable SIZE and FILE.
long pbin(const unsigned char* text, unsigned long textLength, unsigned char* out,
          unsigned long outCapacity, ReplyResult* result = nullptr);
