#!/usr/bin/env node
// Packs the built front end into a C++ source file: every file compressed on
// its own as one Brotli stream with a 22-bit window, keyed by its absolute URL
// path, in a CHD perfect-hash table over SipHash-1-3 (128-bit output).
//
//   node pack-assets.mjs <site folder> <output .cpp>
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [siteDir, outFile] = process.argv.slice(2);
if (!siteDir || !outFile) {
	console.error('usage: pack-assets.mjs <site folder> <output .cpp>');
	process.exit(2);
}

function walk(dir) {
	const files = [];
	for (const name of readdirSync(dir).sort()) {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) files.push(...walk(path));
		else files.push(path);
	}
	return files;
}

// ---- SipHash-1-3, 128-bit output ----------------------------------------------
const M64 = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << b) | (x >> (64n - b))) & M64;

function sipRound(v) {
	v[0] = (v[0] + v[1]) & M64; v[1] = rotl(v[1], 13n); v[1] ^= v[0]; v[0] = rotl(v[0], 32n);
	v[2] = (v[2] + v[3]) & M64; v[3] = rotl(v[3], 16n); v[3] ^= v[2];
	v[0] = (v[0] + v[3]) & M64; v[3] = rotl(v[3], 21n); v[3] ^= v[0];
	v[2] = (v[2] + v[1]) & M64; v[1] = rotl(v[1], 17n); v[1] ^= v[2]; v[2] = rotl(v[2], 32n);
}

export function siphash13x128(k0, k1, bytes) {
	const v = [k0 ^ 0x736f6d6570736575n, k1 ^ 0x646f72616e646f6dn, k0 ^ 0x6c7967656e657261n, k1 ^ 0x7465646279746573n];
	v[1] ^= 0xeen;
	const n = bytes.length;
	const whole = n - (n % 8);
	const word = (i, count) => {
		let m = 0n;
		for (let j = count - 1; j >= 0; j--) m = (m << 8n) | BigInt(bytes[i + j]);
		return m;
	};
	for (let i = 0; i < whole; i += 8) {
		const m = word(i, 8);
		v[3] ^= m;
		sipRound(v);
		v[0] ^= m;
	}
	const last = ((BigInt(n & 0xff) << 56n) | word(whole, n - whole)) & M64;
	v[3] ^= last;
	sipRound(v);
	v[0] ^= last;
	v[2] ^= 0xeen;
	for (let r = 0; r < 3; r++) sipRound(v);
	const h1 = v[0] ^ v[1] ^ v[2] ^ v[3];
	v[1] ^= 0xddn;
	for (let r = 0; r < 3; r++) sipRound(v);
	const h2 = v[0] ^ v[1] ^ v[2] ^ v[3];
	return [h1, h2];
}

// ---- CHD table ------------------------------------------------------------------
const LAMBDA = 5;

function hashes(key, hashKey) {
	const [h1, h2] = siphash13x128(0n, hashKey, Buffer.from(key, 'utf8'));
	return { g: Number(h1 >> 32n), f1: Number(h1 & 0xffffffffn), f2: Number(h2 & 0xffffffffn) };
}

function tryBuild(keys, hashKey) {
	const n = keys.length;
	const bucketCount = Math.ceil(n / LAMBDA);
	const hs = keys.map((k) => hashes(k, hashKey));
	const buckets = Array.from({ length: bucketCount }, (_, i) => ({ index: i, keys: [] }));
	hs.forEach((h, i) => buckets[h.g % bucketCount].keys.push(i));
	buckets.sort((a, b) => b.keys.length - a.keys.length || a.index - b.index);
	const slots = new Array(n).fill(-1);
	const displacements = new Array(bucketCount).fill(null).map(() => [0, 0]);
	for (const bucket of buckets) {
		let placed = false;
		search: for (let d1 = 0; d1 < n; d1++) {
			for (let d2 = 0; d2 < n; d2++) {
				const chosen = [];
				for (const k of bucket.keys) {
					const h = hs[k];
					const index = ((d2 + Math.imul(h.f1, d1) + h.f2) >>> 0) % n;
					if (slots[index] !== -1 || chosen.includes(index)) {
						chosen.length = 0;
						break;
					}
					chosen.push(index);
				}
				if (chosen.length === bucket.keys.length) {
					bucket.keys.forEach((k, i) => (slots[chosen[i]] = k));
					displacements[bucket.index] = [d1, d2];
					placed = true;
					break search;
				}
			}
		}
		if (!placed) return null;
	}
	return { displacements, slots };
}

function buildTable(keys) {
	// A fixed first key keeps builds reproducible; later keys are tried in turn.
	let hashKey = 0xe207de9eb6020399n;
	for (let attempt = 0; attempt < 1000; attempt++) {
		const table = tryBuild(keys, hashKey);
		if (table) return { hashKey, ...table };
		hashKey = (hashKey * 6364136223846793005n + 1442695040888963407n) & M64;
	}
	throw new Error('pack-assets: no perfect hash found');
}

// ---- output -----------------------------------------------------------------------
const files = walk(siteDir).map((path) => ({
	key: '/' + relative(siteDir, path).split(sep).join('/'),
	plain: readFileSync(path)
}));
const keys = files.map((f) => f.key);
const table = buildTable(keys);

const blobParts = [];
let offset = 0;
const entries = [];
for (const fileIndex of table.slots) {
	const file = files[fileIndex];
	const value = brotliCompressSync(file.plain, {
		params: {
			[constants.BROTLI_PARAM_QUALITY]: 11,
			[constants.BROTLI_PARAM_LGWIN]: 22,
			[constants.BROTLI_PARAM_SIZE_HINT]: file.plain.length
		}
	});
	const key = Buffer.from(file.key, 'utf8');
	entries.push({ keyOffset: offset, keySize: key.length, valueOffset: offset + key.length, valueSize: value.length });
	blobParts.push(key, value);
	offset += key.length + value.length;
}
const blob = Buffer.concat(blobParts);

function byteLines(buffer) {
	const lines = [];
	for (let i = 0; i < buffer.length; i += 24) {
		lines.push('  ' + Array.from(buffer.subarray(i, i + 24), (b) => `${b}`).join(',') + ',');
	}
	return lines.join('\n');
}

const plainTotal = files.reduce((s, f) => s + f.plain.length, 0);
const storedTotal = entries.reduce((s, e) => s + e.valueSize, 0);
const source = `// Generated by web/tools/pack-assets.mjs from the front-end build. Do not edit.
// ${files.length} files, ${storedTotal} bytes stored, ${plainTotal} bytes plain.
#include "web/embedded_assets.hpp"

namespace tavix::web_assets {
namespace {

// Each entry's key bytes, then at once its Brotli stream.
alignas(16) const unsigned char blob[] = {
${byteLines(blob)}
};

const std::uint32_t displacement_table[][2] = {
${table.displacements.map(([a, b]) => `  {${a}u, ${b}u},`).join('\n')}
};

const Entry entry_table[] = {
${entries
	.map(
		(e) =>
			`  {reinterpret_cast<const char*>(blob) + ${e.keyOffset}, ${e.keySize}, blob + ${e.valueOffset}, ${e.valueSize}},`
	)
	.join('\n')}
};

}  // namespace

const Table& table() {
  static const Table t{0x${table.hashKey.toString(16).padStart(16, '0')}ull, displacement_table,
                       sizeof(displacement_table) / sizeof(displacement_table[0]), entry_table,
                       sizeof(entry_table) / sizeof(entry_table[0]), ${plainTotal}u};
  return t;
}

}  // namespace tavix::web_assets
`;
writeFileSync(outFile + '.tmp', source);
renameSync(outFile + '.tmp', outFile);
console.log(`pack-assets: ${files.length} files, ${storedTotal} bytes stored of ${plainTotal}`);
