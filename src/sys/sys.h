// Threads and sleeps: the little of the operating system that the update
// worker and the YMODEM facility need besides the serial port and sockets.
#pragma once

// Pauses the calling thread; 0 only yields the processor (Sleep(0)).
void sleepMs(unsigned long ms);

// Starts fn(arg) on a new detached thread with a stack large enough for the
// update worker's 300000-byte image. Returns false when no thread could be made.
bool startThread(void (*fn)(void*), void* arg);

// Ends the calling worker thread the platform's way (_endthread on Windows);
// on POSIX the thread function simply returns after this.
void endThread();
