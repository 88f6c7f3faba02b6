import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	DEFAULT_INVITE_ORIGIN,
	ORIGIN_GENERIC_ERROR,
	ORIGIN_HTTP_ERROR,
	accessCodeForCredential,
	backendStatusLabel,
	canonicalRoomCredential,
	credentialCodeMemory,
	customServerLabel,
	deepLink,
	displayAccessCode,
	generateAccessCode,
	generateUniqueAccessCode,
	inviteLink,
	inviteLinkForRoom,
	invitePath,
	isLoopbackHost,
	looksLikeRoomKey,
	mediaRoomName,
	normalizeAccessCode,
	parseJoinInput,
	parseJoinInputCredential,
	pickAccessCode,
	roomCredentialForCode,
	roomIdCopyLabel,
	setInviteOrigin,
	slugifyRoomLabel,
	validateOptionalOrigin,
	validateServerOrigin
} from '../../src/lib/rooms/access-codes';
import { protocolReference } from '../../src/lib/protocol/protocol-reference';

// One fixture with the native core's tests: both sides must derive the same credentials.
const fixture = JSON.parse(readFileSync(new URL('../../../tests/checks/web/fixtures/room-credentials.json', import.meta.url), 'utf8')) as {
	accessCodes: { typed: string; code: string; credential: string }[];
};

afterEach(() => {
	setInviteOrigin('');
	credentialCodeMemory.clear();
});

describe('access codes', () => {
	it.each([
		['abc-defg-hjk', 'abc-defg-hjk'],
		['  ABCDEFGHJK ', 'abc-defg-hjk'],
		['a-bcdefghj-k', 'abc-defg-hjk'],
		['ili-llil-ili', 'ili-llil-ili'],
		['abc defg hjk', null],
		['abc-defg-hj', null],
		['abc-defg-hjkm', null],
		['abc-défg-hjk', null],
		['', null]
	])('normalises %j to %j', (typed, code) => {
		expect(normalizeAccessCode(typed)).toBe(code);
	});

	it('generates codes of the 24-letter alphabet, mapping each byte modulo 24', () => {
		const bytes = Uint8Array.from([0, 23, 24, 47, 255, 8, 11, 9, 100, 200]);
		expect(generateAccessCode(() => bytes)).toBe('aza-zrjn-kej');
		for (let i = 0; i < 50; i++) expect(generateAccessCode()).toMatch(/^[a-hj-km-z]{3}-[a-hj-km-z]{4}-[a-hj-km-z]{3}$/);
	});

	it('draws until a code is free, and gives up after 100 collisions', () => {
		const same = () => new Uint8Array(10);
		expect(() => generateUniqueAccessCode(['AAAAAAAAAA', 'junk'], same)).toThrow('could not generate a unique access code');
		let n = 0;
		const second = () => Uint8Array.from({ length: 10 }, () => (n++ < 10 ? 0 : 1));
		expect(generateUniqueAccessCode(['aaa-aaaa-aaa'], second)).toBe('bbb-bbbb-bbb');
	});
});

describe('room credentials', () => {
	it.each(fixture.accessCodes)('$typed hashes its canonical form to the shared credential', ({ typed, code, credential }) => {
		expect(normalizeAccessCode(typed)).toBe(code);
		expect(roomCredentialForCode(typed)).toBe(credential);
		expect(accessCodeForCredential(credential.toUpperCase())).toBe(code);
	});

	it('hashes the hyphenated form, not the bare letters', () => {
		const fromLetters = `room-${'abcdefghjk'}`;
		expect(roomCredentialForCode('abcdefghjk')).toBe(protocolReference.roomCredentials.credential);
		expect(roomCredentialForCode('abcdefghjk')).not.toBe(fromLetters);
	});

	it('refuses a non-code and recognises canonical credentials only', () => {
		expect(() => roomCredentialForCode('nope')).toThrow('invalid access code');
		const ref = protocolReference.roomCredentials;
		expect(canonicalRoomCredential(ref.typedCredential)).toBe(ref.normalisedCredential);
		expect(canonicalRoomCredential('room-' + 'g'.repeat(32))).toBeNull();
		expect(mediaRoomName(` ${ref.credential.toUpperCase()} `)).toBe(ref.mediaRoomName);
		expect(accessCodeForCredential(ref.credential)).toBeNull();
	});

	it.each([
		['abc-defg-hjk', true],
		['ABCDEFGHJK', true],
		['abc-defghjk', true],
		['room-' + 'Z1'.repeat(16), true],
		['abc-defg-hj', false],
		['room-abc', false]
	])('looksLikeRoomKey(%j) is %s', (text, expected) => {
		expect(looksLikeRoomKey(text)).toBe(expected);
	});
});

const SPECIAL_SCHEMES = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);

/**
 * URL as the shell's engine (Chromium 102) reads a scheme it does not know: no
 * authority, everything after the scheme is path. Node's URL says host "join"
 * for tavix://join/x; that engine says host "" and path "//join/x".
 */
class AuthoritylessUrl extends URL {
	get host(): string {
		return SPECIAL_SCHEMES.has(this.protocol) ? super.host : '';
	}
	get hostname(): string {
		return SPECIAL_SCHEMES.has(this.protocol) ? super.hostname : '';
	}
	get pathname(): string {
		return SPECIAL_SCHEMES.has(this.protocol) ? super.pathname : this.href.slice(this.protocol.length).replace(/[?#][^]*$/, '');
	}
}

describe.each([
	['URL as in Node', URL, 'join'],
	['URL as in Chromium 102', AuthoritylessUrl, '']
])('join input with %s', (_engine, Url, tavixHost) => {
	beforeEach(() => {
		vi.stubGlobal('URL', Url);
	});
	afterEach(() => {
		vi.unstubAllGlobals();
	});

	const code = 'abc-defg-hjk';

	it('the engine reads the host of a tavix: link as that engine does', () => {
		expect(new URL('tavix://join/abc').host).toBe(tavixHost);
	});

	it.each([
		['tavix://join/abc-defg-hjk', code],
		['Tavix://Join/abcdefghjk', code],
		['tavix://join/ABC%2DDEFG%2DHJK', code],
		['tavix://join/abc-defg-ilk', 'abc-defg-ilk'],
		['tavix://join/abc-defg-hjk/', code],
		['tavix://join//abc-defg-hjk//', code],
		['tavix://join/abc-defg-hjk?from=mail', code],
		['tavix://join/abc-defg-hjk/?from=mail#top', code],
		['tavix://join/abc-defg-hjk#top', code],
		['  tavix://join/abc-defg-hjk \n', code],
		['tavix://join/abc-defg-\nhjk', code],
		['tavix://join', null],
		['tavix://join?code=abc-defg-hjk', null],
		['tavix://join/#/join/abc-defg-hjk', null],
		['tavix://join/abc-defg-hj', null],
		['tavix://join/abc-defg-hjk1', null],
		['tavix://join/abc defg hjk', null],
		['tavix://join/abc%20defg%20hjk', null],
		['tavix://join/abc-defg-hj%E0%A4%A', null],
		['tavix://join/room-8535e993a1b76ed8a9ee59b265f53dfc', null],
		['tavix://join/design-review/abc-defg-hjk', null],
		['tavix://join.example/abc-defg-hjk', null],
		['tavix://join:80/abc-defg-hjk', null],
		['tavix:/join/abc-defg-hjk', null],
		['tavix:///join/abc-defg-hjk', null],
		['tavixx://join/abc-defg-hjk', null]
	])('deep link %j gives %j', (text, expected) => {
		expect(parseJoinInput(text)).toBe(expected);
	});

	it.each([
		['abc-defg-hjk', code],
		['  ABCDEFGHJK  ', code],
		['tavix://join/abc-defg-hjk', code],
		['TAVIX://JOIN/ABC-DEFG-HJK/', code],
		['tavix://join/abc%2Ddefg-hjk', code],
		['tavix://join/', null],
		['tavix://join/abc-defg-hjk/extra', null],
		['tavix:join/abc-defg-hjk', null],
		['tavix://open/abc-defg-hjk', null],
		['https://meet.example.com/design-review/abc-defg-hjk', code],
		['https://meet.example.com/abc-defg-hjk', code],
		['https://meet.example.com/?code=abc-defg-hjk', code],
		['https://meet.example.com/#/join/abc-defg-hjk', code],
		['https://meet.example.com/#/join/abc-defg-hjk/?x=1', code],
		['HTTP://other.example.org/a/b/c?code=abcdefghjk', code],
		['https://meet.example.com/a/b/c#/join/abc-defg-hjk', code],
		['https://meet.example.com/about?code=abc-defg-hjk', null],
		['https://meet.example.com/?code=', null],
		['https://meet.example.com/', null],
		['/design-review/abc-defg-hjk', code],
		['/abc-defg-hjk', code],
		['/a/b/abc-defg-hjk', null],
		['ftp://host/abc-defg-hjk', null],
		['room-8535e993a1b76ed8a9ee59b265f53dfc', null],
		['', null]
	])('%j gives %j', (text, expected) => {
		expect(parseJoinInput(text)).toBe(expected);
	});

	it('the credential variant derives and remembers the credential', () => {
		const credential = parseJoinInputCredential('tavix://join/abc-defg-hjk');
		expect(credential).toBe(protocolReference.roomCredentials.credential);
		expect(accessCodeForCredential(credential)).toBe(code);
		expect(parseJoinInputCredential('nothing')).toBeNull();
	});
});

describe('slugs and invite links', () => {
	it.each(protocolReference.slugify)('slug of %j is %j', (label, slug) => {
		expect(slugifyRoomLabel(label)).toBe(slug);
	});

	it('builds the reference paths and links', () => {
		const ref = protocolReference.inviteLinks;
		expect(invitePath(ref.label, ref.code)).toBe(ref.httpsPath);
		expect(invitePath('  ', ref.code)).toBe(`/${ref.code}`);
		expect(invitePath(ref.label, 'bogus')).toBeNull();
		expect(deepLink(ref.code)).toBe(ref.deepLink);
		expect(inviteLink(null, ref.code)).toBe(`${DEFAULT_INVITE_ORIGIN}/${ref.code}`);
		expect(parseJoinInput(`https://x.example${ref.webJoinQuery}`)).toBe(ref.code);
	});

	it('follows the invite-origin override, and falls back after an invalid one', () => {
		expect(setInviteOrigin('https://invite.example.com/')).toBe('https://invite.example.com');
		expect(inviteLink('Design Review', 'abc-defg-hjk')).toBe('https://invite.example.com/design-review/abc-defg-hjk');
		expect(setInviteOrigin('http://evil.example.com')).toBe(DEFAULT_INVITE_ORIGIN);
		setInviteOrigin('https://invite.example.com');
		expect(setInviteOrigin('')).toBe(DEFAULT_INVITE_ORIGIN);
	});

	it('links a room record by label, display name or name, and by its code or remembered credential', () => {
		setInviteOrigin('https://i.example');
		const credential = roomCredentialForCode('abc-defg-hjk');
		expect(inviteLinkForRoom({ name: credential, displayName: ' Eng Sync ' })).toBe('https://i.example/eng-sync/abc-defg-hjk');
		expect(inviteLinkForRoom({ name: credential }, 'Other')).toBe('https://i.example/other/abc-defg-hjk');
		expect(inviteLinkForRoom({ name: 'room-' + '0'.repeat(32), accessCode: 'zyx-wvut-srq' })).toBe('https://i.example/room-00000000000000000000000000000000/zyx-wvut-srq');
		expect(inviteLinkForRoom({ name: 'room-' + '1'.repeat(32) })).toBeNull();
	});

	it('names a room code for display and copy texts', () => {
		const credential = roomCredentialForCode('abc-defg-hjk');
		expect(displayAccessCode(credential)).toBe('abc-defg-hjk');
		expect(displayAccessCode('')).toBeNull();
		expect(pickAccessCode(null, { accessCode: 'ABCDEFGHJK' })).toBe('abc-defg-hjk');
		expect(pickAccessCode({ accessCode: '' }, undefined, 'nothing')).toBeNull();
		expect(roomIdCopyLabel(credential)).toBe('Room ID abc-defg-hjk, click to copy invite');
		expect(roomIdCopyLabel('room-' + '2'.repeat(32))).toBe('Copy invite link');
	});
});

describe('server origins', () => {
	it.each(protocolReference.serverOrigins)('$input', (row) => {
		const result = validateServerOrigin(row.input);
		if ('origin' in row) expect(result).toEqual({ ok: true, origin: row.origin });
		else expect(result).toEqual({ ok: false, error: row.error });
	});

	it.each([
		['', ORIGIN_GENERIC_ERROR],
		['https://' + 'a'.repeat(2050) + '.com', ORIGIN_GENERIC_ERROR],
		['not a url', ORIGIN_GENERIC_ERROR],
		['ftp://host.example', ORIGIN_GENERIC_ERROR],
		['http://remote.example/rooms', ORIGIN_GENERIC_ERROR],
		['http://10.0.0.1', ORIGIN_HTTP_ERROR]
	])('refuses %j', (input, error) => {
		expect(validateServerOrigin(input)).toEqual({ ok: false, error });
	});

	it('keeps /api paths, query and fragment out of the origin and allows a blank optional origin', () => {
		expect(validateServerOrigin('https://h.example/api/?x=1#y')).toEqual({ ok: true, origin: 'https://h.example' });
		expect(validateOptionalOrigin('   ')).toEqual({ ok: true, origin: null });
		expect(isLoopbackHost('[::1]')).toBe(true);
		expect(isLoopbackHost('LOCALHOST')).toBe(true);
		expect(isLoopbackHost('127.0.0.2')).toBe(false);
	});

	it.each([
		['https://a.example', 'env', 'Joining via https://a.example (from TAVIX_BACKEND_URL).'],
		['https://a.example', 'settings', 'Joining via https://a.example.'],
		['https://a.example', 'default', 'Joining via https://a.example (this build’s default).'],
		[null, 'none', 'This build has no token server. Save one below, or set TAVIX_BACKEND_URL when you launch.'],
		['', 'settings', 'Not joining a token server this launch.']
	])('backend status for %j from %j', (url, source, text) => {
		expect(backendStatusLabel(url, source)).toBe(text);
	});

	it('labels only a saved custom server that parses', () => {
		expect(customServerLabel('http://localhost:8787/api', 'settings')).toBe('Custom server: localhost:8787');
		expect(customServerLabel('https://a.example', 'env')).toBeNull();
		expect(customServerLabel('::bad', 'settings')).toBeNull();
	});
});
