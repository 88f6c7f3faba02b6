// Feedback: address and message rules, the submission record, and the small
// client of the outside feedback service. The page submits directly; the core
// only ever prepares the optional log excerpt.
import { CommandNames, errorValue, hasBridge, invoke, invokeUnprovided } from '../bridge';
import { decodeBase64Bytes } from './base64';
import type { FeedbackBuildSettings } from '../layout/build-info';
import { StorageKeys } from '../shell/session';
import { localStore, readText, writeText, type StorageLike } from '../shell/storage';

/** The service's publishable keys start with this prefix. */
export const PUBLISHABLE_KEY_PREFIX = 'fbpk_';
export const MAX_MESSAGE_LENGTH = 2000;
export const MAX_EMAIL_LENGTH = 254;
export const EXAMPLE_EMAIL = 'name@example.com';

export function isValidServiceKey(key: string | null | undefined): boolean {
	if (typeof key !== 'string') return false;
	const trimmed = key.trim();
	return trimmed.startsWith(PUBLISHABLE_KEY_PREFIX) && /^[A-Za-z0-9_-]{8,}$/.test(trimmed.slice(PUBLISHABLE_KEY_PREFIX.length));
}

export function feedbackConfigured(settings: FeedbackBuildSettings | null | undefined): boolean {
	return !!settings && isValidServiceKey(settings.publishableKey) && /^https?:\/\/[^/]+/.test(settings.origin);
}

// ---- addresses -----------------------------------------------------------------------

export function unwrapEmail(text: string | null | undefined): string {
	let value = (text ?? '').trim();
	if (value.startsWith('<') && value.endsWith('>')) value = value.slice(1, -1).trim();
	if (value.toLowerCase().startsWith('mailto:')) value = value.slice('mailto:'.length).trim();
	return value;
}

const FORBIDDEN = /[\s<>,;/\\()]|\p{Cf}/u;

export function normalizeEmail(text: string | null | undefined): string | null {
	const value = unwrapEmail(text);
	if (value.length < 1 || value.length > MAX_EMAIL_LENGTH || FORBIDDEN.test(value)) return null;
	const at = value.indexOf('@');
	if (at <= 0 || value.indexOf('@', at + 1) !== -1) return null;
	const labels = value.slice(at + 1).split('.');
	if (labels.length < 2 || labels.some((l) => l === '')) return null;
	return value;
}

export function emailError(text: string | null | undefined): string | null {
	const value = unwrapEmail(text);
	if (value === '') return 'Enter your email address.';
	if (value.length > MAX_EMAIL_LENGTH) return 'This email address is too long.';
	if (normalizeEmail(value) === null) return `Enter a valid email address, like ${EXAMPLE_EMAIL}.`;
	return null;
}

// ---- the message ---------------------------------------------------------------------

export function normalizeFeedbackMessage(text: string | null | undefined): string {
	const collapsed = (text ?? '')
		.normalize('NFKC')
		// eslint-disable-next-line no-control-regex -- control characters become spaces
		.replace(/[\u0000-\u001f\u007f]/g, ' ')
		.replace(/\s+/g, ' ')
		.trim();
	// Cut by code points, so a surrogate pair is never split.
	const points = [...collapsed];
	return points.length > MAX_MESSAGE_LENGTH ? points.slice(0, MAX_MESSAGE_LENGTH).join('') : collapsed;
}

// ---- submission ----------------------------------------------------------------------

export interface FeedbackAttachment {
	name: string;
	type: string;
	content: Uint8Array;
}

export interface FeedbackSubmission {
	type: 'feedback';
	subject: 'Tavix feedback';
	email: string;
	message: string;
	files?: { name: string; content: Uint8Array; type: string }[];
}

export interface FeedbackInput {
	message: string;
	email: string;
	attachment?: FeedbackAttachment | null;
}

export function buildFeedbackSubmission({ message, email, attachment }: FeedbackInput): FeedbackSubmission {
	const text = normalizeFeedbackMessage(message);
	if (text === '') throw new Error('feedback message is empty');
	const address = normalizeEmail(email);
	if (address === null) throw new Error('feedback email is not a well-formed address');
	const record: FeedbackSubmission = { type: 'feedback', subject: 'Tavix feedback', email: address, message: text };
	if (attachment) record.files = [{ name: attachment.name, content: attachment.content, type: attachment.type }];
	return record;
}

export type FeedbackFetch = (url: string, init: RequestInit) => Promise<Pick<Response, 'ok' | 'status'>>;

/** The outside service's client: a JSON post, or a multipart form when a file goes along. */
export function createFeedbackClient(origin: string, key: string, send: FeedbackFetch = (url, init) => fetch(url, init)) {
	const endpoint = `${origin.replace(/\/+$/, '')}/api/v1/submissions`;
	return {
		async submit(record: FeedbackSubmission): Promise<void> {
			let init: RequestInit;
			if (!record.files || record.files.length === 0) {
				const { files: _files, ...body } = record;
				init = { method: 'POST', headers: { 'content-type': 'application/json', 'X-API-Key': key }, body: JSON.stringify(body) };
			} else {
				const form = new FormData();
				for (const field of ['type', 'email', 'subject', 'message'] as const) form.append(field, record[field]);
				for (const file of record.files) form.append('files', new Blob([file.content as unknown as BlobPart], { type: file.type }), file.name);
				init = { method: 'POST', headers: { 'X-API-Key': key }, body: form };
			}
			const reply = await send(endpoint, init);
			if (!reply.ok) throw new Error(`feedback service answered ${reply.status}`);
		}
	};
}

let client: ReturnType<typeof createFeedbackClient> | null = null;
let clientFor = '';

export async function submitFeedback(input: FeedbackInput, settings: FeedbackBuildSettings | null, send?: FeedbackFetch): Promise<void> {
	if (!settings || !feedbackConfigured(settings)) throw new Error('feedback is not configured for this build');
	const record = buildFeedbackSubmission(input);
	const key = settings.publishableKey.trim();
	// The client is made on first use and kept for the page.
	if (!client || clientFor !== `${settings.origin} ${key}` || send) {
		client = createFeedbackClient(settings.origin, key, send);
		clientFor = `${settings.origin} ${key}`;
	}
	await client.submit(record);
}

// ---- the diagnostics attachment and the sharing guard ----------------------------------

export async function prepareFeedbackAttachment(): Promise<FeedbackAttachment> {
	const reply = await invokeUnprovided<{ filename?: unknown; mimeType?: unknown; bytesBase64?: unknown }>(CommandNames.prepareFeedbackDiagnostics);
	if (typeof reply?.bytesBase64 !== 'string' || typeof reply.filename !== 'string') throw new Error('malformed diagnostics attachment');
	const content = decodeBase64Bytes(reply.bytesBase64);
	if (!content) throw new Error('malformed diagnostics attachment');
	return { name: reply.filename, type: typeof reply.mimeType === 'string' ? reply.mimeType : 'application/octet-stream', content };
}

export function isSharingActiveError(error: unknown): boolean {
	const value = errorValue(error);
	if (value === 'sharing_active') return true;
	if (value instanceof Error) return value.message === 'sharing_active';
	return value !== null && typeof value === 'object' && (value as { message?: unknown }).message === 'sharing_active';
}

/** Whether a window share runs; a failed question counts as not sharing. */
export async function checkSharingBlocked(): Promise<boolean> {
	if (!hasBridge()) return false;
	try {
		const ids = await invoke<unknown>(CommandNames.sharedWindowIds);
		return Array.isArray(ids) && ids.length > 0;
	} catch {
		return false;
	}
}

// ---- the remembered address ---------------------------------------------------------------

export function readRememberedEmail(storage: StorageLike | null = localStore()): string {
	return normalizeEmail(readText(storage, StorageKeys.feedbackEmail)) ?? '';
}

export function rememberEmail(email: string, storage: StorageLike | null = localStore()): void {
	const address = normalizeEmail(email);
	if (address !== null) writeText(storage, StorageKeys.feedbackEmail, address);
}
