// The Chromium flag that gives both browser participants of the live glass
// benchmark the WebRTC field trials TAVIX_GLASS_FIELD_TRIALS names (the
// benchmark passes the engine's own: zero playout delay at the receiver,
// the sender's pacing), or none when it names none.
export function fieldTrials(): string[] {
  const trials = process.env.TAVIX_GLASS_FIELD_TRIALS;
  return trials ? [`--force-fieldtrials=${trials}`] : [];
}
