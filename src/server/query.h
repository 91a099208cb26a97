// The update query: one request for a device identity, the chunked reply
// decoded, and its keyed values copied into the caller's buffers.
#pragma once

// Raw reply and decoded reply stores.
constexpr unsigned long kReplyStoreBytes = 512000;
extern unsigned char http_stream[kReplyStoreBytes];
extern unsigned char unchunked[kReplyStoreBytes];

// Sizes of the caller's buffers (owned by the download stage).
constexpr unsigned long kSumBytes = 40;
constexpr unsigned long kImageTextBytes = 400000;
constexpr unsigned long kTypeBytes = 20;
constexpr unsigned long kVersionBytes = 32;
constexpr unsigned long kDescBytes = 200;

// Asks for "update.php?id=<id>" and fills sum, image, type, version and desc
// from the reply; returns the SIZE value (characters of image text).
int HTTP_QUERY_MD5(char* sum, unsigned char* image, char* type, char* version, char* desc,
                   char* id);

int unchunk(unsigned char* raw, unsigned char* out);
int znajdzWyraz(unsigned char* text, unsigned char* word);
void ppar(unsigned char* text, unsigned char* key, unsigned char* out);
void pbin(unsigned char* text, unsigned char* out);
