import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { RtpHeader } from "werift";
import { mendMediaPath } from "../../src/media-path.ts";

// werift's own, taken before ours goes in.
const werift = { deSerialize: RtpHeader.deSerialize.bind(RtpHeader) };
mendMediaPath();

function outcome<T>(f: () => T): { value: T } | { error: string } {
  try {
    return { value: f() };
  } catch (e) {
    return { error: (e as Error).constructor.name };
  }
}

const header = (bytes: number[]) => Buffer.from(bytes);
const base = [0x80, 0x60, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04];

test("the header is read as werift reads it, errors included", () => {
  const cases: Array<[string, Buffer]> = [
    ["plain", header([...base, 1, 2, 3])],
    ["marker and a 7-bit payload type", header([0x80, 0xff, ...base.slice(2), 9])],
    ["two CSRCs", header([0x82, ...base.slice(1), 0, 0, 0, 7, 0, 0, 0, 8, 5])],
    ["padding", header([0xa0, ...base.slice(1), 1, 2, 0, 3])],
    ["version 1", header([0x40, ...base.slice(1)])],
    ["one-byte extensions with a pad byte and an id-15 stop", header([0x90, ...base.slice(1), 0xbe, 0xde, 0, 2, 0x10, 0xaa, 0x00, 0x21, 0xbb, 0xcc, 0xf0, 0, 7])],
    ["two-byte extensions", header([0x90, ...base.slice(1), 0x10, 0x00, 0, 2, 3, 2, 0xaa, 0xbb, 0, 7, 1, 0xcc, 9])],
    ["an extension of another profile", header([0x90, ...base.slice(1), 0x12, 0x34, 0, 1, 1, 2, 3, 4, 9])],
    ["an extension longer than the packet", header([0x90, ...base.slice(1), 0xbe, 0xde, 0, 9, 0x13, 1])],
    ["an extension cut in its header", header([0x90, ...base.slice(1), 0xbe])],
    ["CSRCs past the end", header([0x8f, ...base.slice(1), 0, 0, 0, 1])],
    ["eleven bytes", header(base.slice(0, 11))],
    ["empty", Buffer.alloc(0)],
  ];
  for (let i = 0; i < 200; i++) cases.push([`random ${i}`, randomBytes(12 + (i % 40))]);
  for (const [name, raw] of cases) {
    const ours = outcome(() => RtpHeader.deSerialize(raw));
    const theirs = outcome(() => werift.deSerialize(raw));
    if ("error" in theirs) assert.ok("error" in ours, `${name}: werift fails, ours must too`);
    else assert.deepEqual(ours, theirs, name);
  }
});
