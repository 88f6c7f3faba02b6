// The measures behind active speakers and connection quality.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ConnectionQuality } from "@livekit/protocol";
import { AudioLevelMeter, LossMeter, gradeQuality } from "../../src/activity.ts";

test("loss counts the gaps in sequence numbers, across the wrap; jitter follows uneven arrival", () => {
  const cases: Array<[string, number[], number]> = [
    ["none lost", [10, 11, 12, 13], 0],
    ["one in five lost", [10, 11, 13, 14, 15], 1 / 6],
    ["over the wrap", [65534, 65535, 1, 2], 1 / 5],
    ["reordered, none lost", [10, 12, 11, 13], 0],
  ];
  for (const [name, seqs, loss] of cases) {
    const m = new LossMeter(90000);
    seqs.forEach((s, i) => m.observe(s, i * 3000, i * 33.333));
    assert.ok(Math.abs(m.take()!.loss - loss) < 1e-9, name);
  }
  const even = new LossMeter(48000);
  const uneven = new LossMeter(48000);
  for (let i = 0; i < 100; i++) {
    even.observe(i, i * 960, i * 20);
    uneven.observe(i, i * 960, i * 20 + (i % 2 ? 40 : 0));
  }
  assert.ok(even.take()!.jitterMs < 1);
  assert.ok(uneven.take()!.jitterMs > 20);
  assert.equal(new LossMeter(90000).take(), undefined, "no packets, no measure");
});

test("a speaker is active when enough of the window is loud, and quality grades loss and jitter", () => {
  const meter = new AudioLevelMeter();
  const window = (levels: number[]) => {
    for (const l of levels) meter.observe(l);
    return meter.take();
  };
  assert.equal(window(Array(25).fill(127)), 0, "silence");
  assert.equal(window([...Array(5).fill(20), ...Array(20).fill(127)]), 0, "a click is not speech");
  const loud = window(Array(25).fill(10));
  const soft = window(Array(25).fill(30));
  assert.ok(loud > soft && soft > 0 && loud <= 1, `louder speech, higher level (${loud} > ${soft})`);

  const grades: Array<[number, number, ConnectionQuality]> = [
    [0, 2, ConnectionQuality.EXCELLENT],
    [0.05, 2, ConnectionQuality.GOOD],
    [0, 50, ConnectionQuality.GOOD],
    [0.2, 2, ConnectionQuality.POOR],
  ];
  for (const [loss, jitterMs, want] of grades) assert.equal(gradeQuality([{ loss, jitterMs }]).quality, want, `loss ${loss} jitter ${jitterMs}`);
  assert.equal(gradeQuality([]).quality, ConnectionQuality.EXCELLENT, "nothing published");
});
