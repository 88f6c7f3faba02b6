/**
 * The V8 flags the server runs under, for the launchers written in TypeScript (the shell and C++ launchers write the
 * same flag). One JavaScript thread relays every packet, so a pause of the thread is a pause of every participant's
 * data and media. With V8's default young generation (16 MB a semi-space) each scavenge stopped it for up to 5-6 ms
 * while a byte stream ran, and a lossy packet (a pointer) that came then waited for it: the lossy p99 while a 10 MB
 * stream ran was 1.6 to 3.3 times idle. With 4 MB the scavenges come more often but stop it for at most about 2.8 ms,
 * and that p99 is 1.1 to 1.5 times idle, the stream no slower (64 MB made the pauses 10-15 ms). The size is read when
 * the heap is made, so it cannot be set from inside.
 */
export const NODE_FLAGS = ["--max-semi-space-size=4"];
