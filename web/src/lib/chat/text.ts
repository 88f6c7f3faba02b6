// The meeting chat's text rules, shared by the composer, the receiver and the
// plug-ins' chat posts: one line-break form, a length cap in UTF-16 units, and
// no control or direction-changing characters that could disguise a message.

export const maxTextChars = 2000;
export const argsMaxChars = 500;
export const respondWindowMs = 60000;

// Tab and line feed stay; other controls and bidirectional embeddings,
// overrides and isolates do not.
// eslint-disable-next-line no-control-regex -- the control characters are what it finds
const FORBIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/;

export const normaliseLineBreaks = (text: string) => text.replace(/\r\n?/g, '\n');
export const hasForbiddenChars = (text: string) => FORBIDDEN.test(text);

/** The normalised text when it may be sent, else null. */
export function outgoingText(text: string): string | null {
	const t = normaliseLineBreaks(text);
	if (t.length < 1 || t.length > maxTextChars || hasForbiddenChars(t)) return null;
	return t;
}
