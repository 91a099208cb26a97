// The SIG: line of the update server's reply: the firmware's signature, for
// updaters built with the vendor's public key (see update/signature.h).
#pragma once

// Room for the longest well-formed value (a whole identity as the prefix, the
// slash and 128 digits) and its zero byte, with some to spare.
constexpr unsigned long kSignatureValueBytes = 256;

// Copies the "SIG:" value of the decoded reply text (the first textLength
// bytes of text, zero-terminated) into out, always with a zero byte behind:
// an empty text when the reply has no SIG: line; a value that has no CR after
// it or does not fit comes out cut at outCapacity - 1 bytes, which no
// well-formed signature is.
void signatureValue(const unsigned char* text, unsigned long textLength, char* out,
                    unsigned long outCapacity);

struct ReplyStore;

// The same for the reply (or package) decoded last into store.
void replySignature(const ReplyStore& store, char* out, unsigned long outCapacity);

// The "REL:" value (the release line, update/release.h) the same way.
void replyRelease(const ReplyStore& store, char* out, unsigned long outCapacity);

// The "KEYS:" value (the list of signing keys, update/keys.h) and the
// "ROOT:" value (the chain of roots) the same way.
void replyKeys(const ReplyStore& store, char* out, unsigned long outCapacity);
void replyRoots(const ReplyStore& store, char* out, unsigned long outCapacity);
