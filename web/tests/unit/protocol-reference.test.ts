import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { fnv1a128Hex, fnv1a32, utf8 } from '../../src/lib/protocol/fnv';
import { protocolReference as ref } from '../../src/lib/protocol/protocol-reference';
import { aiTrackName, cameraTrackName, cameraWindowId, windowTrackName } from '../../src/lib/protocol/tracks';

const fixture = JSON.parse(readFileSync(new URL('../../../tests/checks/web/fixtures/room-credentials.json', import.meta.url), 'utf8')) as {
	fnv1a128: { input: string; hash: string }[];
};

describe('hashes', () => {
	it.each(fixture.fnv1a128)('FNV-1a-128 of $input', ({ input, hash }) => {
		expect(fnv1a128Hex(utf8(input))).toBe(hash);
	});
	it.each(ref.fnv1a32)('FNV-1a-32 of %j is %s', (input, hex) => {
		expect(fnv1a32(utf8(input)).toString(16)).toBe(hex);
	});
});

describe('track names', () => {
	it('follow the reference rows', () => {
		for (const [id, name] of ref.windowTracks) expect(windowTrackName(id)).toBe(name);
		for (const [id, name] of ref.aiTracks) expect(aiTrackName(id)).toBe(name);
		for (const [identity, name] of ref.cameraTracks) expect(cameraTrackName(identity)).toBe(name);
		for (const [name, id] of ref.cameraWindowIds.rows) {
			expect(cameraWindowId(name)).toBe(id);
			expect(cameraWindowId(name) & 0x80000000).not.toBe(0);
		}
	});
});
