// Waiting in a browser or peer suite for what a page, a peer or the server
// comes to show: `probe` is asked every `every` ms until `ok` accepts its
// answer, and a wait that runs out says what it waited for and the last
// answer it had.
export async function until<T>(what: string, probe: () => Promise<T>, ok: (v: T) => boolean, ms = 15000, every = 200): Promise<T> {
  const deadline = Date.now() + ms;
  let last: T | undefined;
  while (Date.now() < deadline) {
    last = await probe();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, every));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}
