// Minimal leveled logger; values from clients are passed through JSON.stringify
// where they could carry control characters.
export interface Logger {
  info(msg: string): void;
  debug(msg: string): void;
}

export function consoleLogger(verbose: boolean): Logger {
  const clean = (s: string) => s.replace(/[\u0000-\u001f\u007f]/g, "?");
  return {
    info: (m) => process.stderr.write(`[sfu] ${clean(m)}\n`),
    debug: (m) => {
      if (verbose) process.stderr.write(`[sfu] ${clean(m)}\n`);
    },
  };
}

export const silentLogger: Logger = { info: () => undefined, debug: () => undefined };
