// The association's record of what it received: the cumulative TSN moves on
// in serial-number order, across a change of digit count and the 32-bit
// wrap, and what it already has counts as a duplicate.
import { test } from "node:test";
import assert from "node:assert/strict";
import { markReceived } from "../../src/peer.ts";

test("the cumulative TSN follows serial-number order whatever the decimal text of the TSNs", () => {
  const cases: { name: string; last: number; arrive: number[]; want: number; duplicate: boolean[]; held: number[] }[] = [
    { name: "in order", last: 10, arrive: [11, 12, 13], want: 13, duplicate: [false, false, false], held: [] },
    { name: "out of order", last: 10, arrive: [12, 13, 11], want: 13, duplicate: [false, false, false], held: [] },
    {
      name: "out of order across 999999999",
      last: 999999997,
      arrive: [1000000000, 999999999, 999999998],
      want: 1000000000,
      duplicate: [false, false, false],
      held: [],
    },
    {
      name: "out of order across the wrap",
      last: 4294967293,
      arrive: [0, 1, 4294967295, 4294967294],
      want: 1,
      duplicate: [false, false, false, false],
      held: [],
    },
    { name: "a hole keeps it back", last: 99, arrive: [101, 102], want: 99, duplicate: [false, false], held: [101, 102] },
    { name: "old and repeated ones", last: 50, arrive: [49, 52, 52, 51], want: 52, duplicate: [true, false, true, false], held: [] },
  ];
  for (const c of cases) {
    const a = { lastReceivedTsn: c.last, sackMisOrdered: new Set<number>(), sackDuplicates: [] as number[] };
    assert.deepEqual(
      c.arrive.map((tsn) => markReceived.call(a, tsn)),
      c.duplicate,
      c.name,
    );
    assert.equal(a.lastReceivedTsn, c.want, c.name);
    assert.deepEqual(
      [...a.sackMisOrdered].sort((x, y) => x - y),
      c.held,
      `${c.name}: what waits for a hole`,
    );
  }
});
