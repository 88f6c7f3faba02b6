import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	buildFeedbackSubmission,
	checkSharingBlocked,
	createFeedbackClient,
	emailError,
	feedbackConfigured,
	isValidServiceKey,
	normalizeEmail,
	normalizeFeedbackMessage,
	prepareFeedbackAttachment,
	readRememberedEmail,
	rememberEmail,
	submitFeedback
} from '../../src/lib/feedback/feedback';
import { StorageKeys } from '../../src/lib/shell/session';
import { MemoryStorage, inShell } from './helpers';

afterEach(() => vi.unstubAllGlobals());

const KEY = `fbpk_${'a1'.repeat(24)}`;
const settings = { publishableKey: KEY, origin: 'https://feedback.test', privacyUrl: 'https://feedback.test/privacy' };
const VALID = 'Enter a valid email address, like name@example.com.';

describe('feedback addresses', () => {
	it.each([
		['ada@example.com', 'ada@example.com', null],
		['  mailto:Ada@Example.com ', 'Ada@Example.com', null],
		['<MAILTO:ada@mail.example.org>', 'ada@mail.example.org', null],
		['', null, 'Enter your email address.'],
		['<>', null, 'Enter your email address.'],
		['ada lovelace@example.com', null, VALID],
		['ada,b@example.com', null, VALID],
		['a@b@example.com', null, VALID],
		['@example.com', null, VALID],
		['ada@localhost', null, VALID],
		['ada@example..com', null, VALID],
		['ada@example.com.', null, VALID],
		['ada@.example.com', null, VALID],
		['ada\u200b@example.com', null, VALID],
		[`${'a'.repeat(243)}@example.com`, null, 'This email address is too long.']
	])('%j', (text, normalized, error) => {
		expect(normalizeEmail(text)).toBe(normalized);
		expect(emailError(text)).toBe(error);
	});

	it('remembers only a valid address and reads a bad stored one as empty', () => {
		const storage = new MemoryStorage();
		rememberEmail('not an address', storage);
		expect(storage.getItem(StorageKeys.feedbackEmail)).toBeNull();
		rememberEmail('<ada@example.com>', storage);
		expect(readRememberedEmail(storage)).toBe('ada@example.com');
		storage.setItem(StorageKeys.feedbackEmail, 'ada@nowhere');
		expect(readRememberedEmail(storage)).toBe('');
	});
});

describe('feedback message and record', () => {
	it('normalises the message: NFKC, control characters, white space, 2000 characters', () => {
		expect(normalizeFeedbackMessage('  ﬁne\r\nline\ttwo\u0007 ')).toBe('fine line two');
		expect(normalizeFeedbackMessage('x'.repeat(2500))).toHaveLength(2000);
		expect(normalizeFeedbackMessage('\u0001\u0002  \u007f')).toBe('');
	});

	it('refuses an empty message and a malformed address, and builds the record', () => {
		expect(() => buildFeedbackSubmission({ message: '\u0001 \u0002', email: 'ada@example.com' })).toThrow('feedback message is empty');
		expect(() => buildFeedbackSubmission({ message: 'hi', email: 'ada@' })).toThrow('feedback email is not a well-formed address');
		expect(buildFeedbackSubmission({ message: ' hi\nthere ', email: 'mailto:ada@example.com' })).toEqual({
			type: 'feedback',
			subject: 'Tavix feedback',
			email: 'ada@example.com',
			message: 'hi there'
		});
	});

	it('accepts only a key with the vendor prefix and enough key characters', () => {
		expect(isValidServiceKey(` ${KEY} `)).toBe(true);
		expect(isValidServiceKey('fbpk_1234567')).toBe(false);
		expect(isValidServiceKey('fbpk_1234567!')).toBe(false);
		expect(isValidServiceKey('sk_12345678901234')).toBe(false);
		expect(feedbackConfigured({ ...settings, publishableKey: '' })).toBe(false);
		expect(feedbackConfigured({ ...settings, origin: '' })).toBe(false);
		expect(feedbackConfigured(settings)).toBe(true);
	});
});

describe('feedback client', () => {
	it('posts JSON without a file and a multipart form with one, carrying the key', async () => {
		const send = vi.fn((_url: string, _init: RequestInit) => Promise.resolve({ ok: true, status: 201 }));
		const client = createFeedbackClient('https://feedback.test/', KEY, send);
		await client.submit(buildFeedbackSubmission({ message: 'hello', email: 'ada@example.com' }));
		let [url, init] = send.mock.calls[0];
		expect(url).toBe('https://feedback.test/api/v1/submissions');
		expect(init.headers).toMatchObject({ 'X-API-Key': KEY, 'content-type': 'application/json' });
		expect(JSON.parse(init.body as string)).toEqual({ type: 'feedback', subject: 'Tavix feedback', email: 'ada@example.com', message: 'hello' });

		const content = new Uint8Array([1, 2, 3]);
		await client.submit(buildFeedbackSubmission({ message: 'hello', email: 'ada@example.com', attachment: { name: 'log.txt', type: 'text/plain', content } }));
		[url, init] = send.mock.calls[1];
		expect(url).toBe('https://feedback.test/api/v1/submissions');
		const form = init.body as FormData;
		expect([...form.keys()]).toEqual(['type', 'email', 'subject', 'message', 'files']);
		const file = form.get('files') as File;
		expect(file.name).toBe('log.txt');
		expect(new Uint8Array(await file.arrayBuffer())).toEqual(content);
	});

	it('fails on a refused reply and without a configured key', async () => {
		const send = vi.fn(() => Promise.resolve({ ok: false, status: 401 }));
		await expect(submitFeedback({ message: 'hi', email: 'ada@example.com' }, settings, send)).rejects.toThrow('401');
		await expect(submitFeedback({ message: 'hi', email: 'ada@example.com' }, { ...settings, publishableKey: 'nope' }, send)).rejects.toThrow(
			'feedback is not configured for this build'
		);
	});

	it('decodes a prepared attachment, and treats a failed sharing question as not sharing', async () => {
		const mock = inShell({ replies: { prepare_feedback_diagnostics: { filename: 'tavix.log', mimeType: 'text/plain', bytesBase64: 'aGk=', byteCount: 2 } } });
		expect(await prepareFeedbackAttachment()).toEqual({ name: 'tavix.log', type: 'text/plain', content: new Uint8Array([104, 105]) });
		mock.reply('prepare_feedback_diagnostics', () => ({ filename: 'x', bytesBase64: 'not base64!' }));
		await expect(prepareFeedbackAttachment()).rejects.toThrow();
		expect(await checkSharingBlocked()).toBe(false);
		mock.reply('shared_window_ids', () => [3]);
		expect(await checkSharingBlocked()).toBe(true);
	});
});
