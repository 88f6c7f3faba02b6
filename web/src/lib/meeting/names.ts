// Display names are chosen by their owners and carry no authority, yet people
// go by them. So one name must never pass for another: a remote name that
// reads as the local user's own label ("You", "… (you)"), as one of the
// chat's own labels ("… (plugin)", "… (relayed by …)") or as another
// participant's name is shown with a tag, a piece of its owner's identity,
// as long as it takes to tell every such name apart. The tag is drawn as an
// element of its own beside the name (PersonName.svelte), never as text in
// it, so no name typed to look like a tagged one looks like it.
//
// Tooltips, accessible labels and notices have only text: there the tag
// follows the name after " · ". So that no typed name reads there as
// another's tagged one, a name that holds that dot (or one drawn like it) is
// itself tagged, wherever it is: the tag then always follows the last dot,
// and is plain ASCII that holds none. Names are kept as their owners typed
// them (stored names, and what other peers show, are untouched); only what
// they are drawn beside changes.
//
// Every view that names a participant takes the name from here, and what it
// draws is what was compared: the name without the characters that steer
// text direction or draw nothing, laid out left to right in an isolate of
// its own so that it cannot reorder the text around it.

import unhomoglyph from 'unhomoglyph';

export interface NamedParticipant {
	identity: string;
	name: string;
	isLocal?: boolean;
}

/** A name as drawn: the text, and the tag that tells it apart (null when it needs none). */
export interface ShownParts {
	name: string;
	tag: string | null;
}

/** Shows a participant's name: as it is drawn, with a tag where it could pass for another. */
export type ShownName = (identity: string, name: string) => ShownParts;

/**
 * The name as it is drawn, for callers that know no roster: untagged, but
 * for a name that holds the tag's dot, whose text would read as tagged.
 */
export const asGiven: ShownName = (identity, name) => {
	const drawn = drawnName(name) || 'Someone';
	return { name: drawn, tag: holdsSeparator(nameKey(drawn)) ? readable(identity).slice(0, minTagChars) : null };
};

// A name of plain ASCII cannot turn the text after it round. Any other is
// set in a left-to-right isolate, which draws nothing: a right-to-left name
// would otherwise carry the separator, and the digits a tag starts with,
// into its own run: the tag "123abc" beside a Hebrew name would read as
// "123 · <the name> abc".
const PLAIN_ASCII = /^[\x20-\x7e]*$/;
const isolated = (name: string) => (PLAIN_ASCII.test(name) ? name : `\u2066${name}\u2069`);

/** The parts as one line of plain text, for tooltips, accessible labels and notices. */
export const shownText = (p: ShownParts): string => (p.tag === null ? isolated(p.name) : `${isolated(p.name)}${tagSeparator}${p.tag}`);

export const tagSeparator = ' · ';
const minTagChars = 6;

// Embeddings, overrides, isolates and the directional marks.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;
// Characters that draw nothing. The joiners and variation selectors among
// them stay: they choose how the characters beside them are drawn (emoji,
// Indic and Persian text).
const INVISIBLE = /[\p{Default_Ignorable_Code_Point}\p{Cf}]/gu;
const shapesNeighbours = (c: string) => {
	const n = c.codePointAt(0) ?? 0;
	return n === 0x200c || n === 0x200d || (n >= 0xfe00 && n <= 0xfe0f) || (n >= 0xe0100 && n <= 0xe01ef);
};
const LINE_BREAKS = /[\p{Cc}\u2028\u2029]/gu;

/** The name as every view draws it: no direction controls, nothing invisible, one space between words. */
export function drawnName(name: string): string {
	return name
		.replace(BIDI_CONTROLS, '')
		.replace(INVISIBLE, (c) => (shapesNeighbours(c) ? c : ''))
		.replace(LINE_BREAKS, ' ')
		.replace(/\s+/gu, ' ')
		.trim();
}

// Letters of the right-to-left scripts, each with its marks. A run of them
// is drawn in the reverse of the order it is stored in.
const RTL_RUN =
	/(?:[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}\p{Script=Hanifi_Rohingya}]\p{M}*)+/gu;
const visualOrder = (text: string) => text.replace(RTL_RUN, (run) => (run.match(/\P{M}\p{M}*/gu) ?? []).reverse().join(''));

// Latin small capitals, which Unicode's confusables table keeps apart from
// the lower-case letters they are drawn like: they read as their letters
// once case is left out, as it is here.
const SMALL_CAPITALS: Record<string, string> = {
	ᴀ: 'a',
	ʙ: 'b',
	ᴄ: 'c',
	ᴅ: 'd',
	ᴇ: 'e',
	ꜰ: 'f',
	ɢ: 'g',
	ʜ: 'h',
	ɪ: 'i',
	ᴊ: 'j',
	ᴋ: 'k',
	ʟ: 'l',
	ᴍ: 'm',
	ɴ: 'n',
	ᴏ: 'o',
	ᴘ: 'p',
	ꞯ: 'q',
	ʀ: 'r',
	ꜱ: 's',
	ᴛ: 't',
	ᴜ: 'u',
	ᴠ: 'v',
	ᴡ: 'w',
	ʏ: 'y',
	ᴢ: 'z'
};

const prototypes = new Map<string, string>();
// The character's prototype in Unicode's confusables data (the skeleton of
// UTS #39 for one character). A letter outside ASCII that has none of its
// own takes its other case's: Cherokee's small letters read as its capitals.
function prototype(c: string): string {
	let p = prototypes.get(c);
	if (p !== undefined) return p;
	p = SMALL_CAPITALS[c] ?? unhomoglyph(c);
	if (p === c && c > '\x7f') {
		const other = c.toUpperCase() !== c ? c.toUpperCase() : c.toLowerCase();
		const q = other !== c ? (SMALL_CAPITALS[other] ?? unhomoglyph(other)) : other;
		if (q !== other) p = q;
	}
	prototypes.set(c, p);
	return p;
}
const skeleton = (text: string) => {
	let out = '';
	for (const c of text.normalize('NFD')) out += prototype(c);
	return out.normalize('NFD');
};

/**
 * What a name looks like on screen, for comparing: the confusables skeleton
 * of what is drawn, in the order it is drawn, then with case and spacing left
 * out. Accents are kept: "José" and "Jose" are two names.
 */
export function nameKey(name: string): string {
	const drawn = visualOrder(drawnName(name).normalize('NFKD')).replace(/\p{Default_Ignorable_Code_Point}/gu, '');
	// Lower case only after the skeleton, so that a Greek capital Eta is
	// an H (and not, lowered first, an n); then once more for what lowering
	// turned into another prototype.
	return skeleton(skeleton(drawn).toLowerCase())
		.toLowerCase()
		.replace(/[\p{Z}\s\u2800\u3164]+/gu, ' ')
		.replace(/ ?([()]) ?/g, '$1')
		.trim();
}

// The local user's own label (the chat's "You", the gallery's "… (you)") and
// the chat's labels for a plug-in's post and a relayed message.
const YOU = nameKey('You');
const YOU_SUFFIX = nameKey('(you)');
const PLUGIN_SUFFIX = nameKey('(plugin)');
const RELAYED_BY = nameKey('(relayed by');
// The separator's dot as the skeleton has it: Unicode's confusables send the
// middle dot's lookalikes (bullet, dot operator, katakana middle dot, Greek
// ano teleia …) to it; the few round dots the table leaves out are sent to it
// here. Catalan's "l·l" is a letter of its own and stays untagged.
const SEPARATOR_DOT = nameKey(tagSeparator);
const DOT_LOOKALIKES = /[\u2981\u2e33\u{1f784}]/gu;
const holdsSeparator = (key: string) => key.replace(DOT_LOOKALIKES, SEPARATOR_DOT).replaceAll(`l${SEPARATOR_DOT}l`, '').includes(SEPARATOR_DOT);
const readsAsLabel = (key: string) => key === YOU || key.endsWith(YOU_SUFFIX) || key.endsWith(PLUGIN_SUFFIX) || key.includes(RELAYED_BY) || holdsSeparator(key);

// An identity as text that draws as itself: characters outside a plain set
// show as "?", so two identities cannot look alike through lookalikes.
const readable = (identity: string) => identity.replace(/[^A-Za-z0-9._@-]/g, '?') || '?';

/**
 * The names to show for the participants given (the room's roster, and in
 * the chat every name a message went out under): remote names that could
 * pass for someone else get a tag. The local participant's own name is left
 * untagged; callers show their own label.
 */
export function distinctNames(people: readonly NamedParticipant[]): ShownName {
	const local = new Set<string>();
	const identities = new Set<string>();
	const holders = new Map<string, Set<string>>();
	for (const p of people) {
		identities.add(p.identity);
		if (p.isLocal) local.add(p.identity);
		const key = nameKey(p.name);
		holders.set(key, (holders.get(key) ?? new Set()).add(p.identity));
	}

	const tags = new Map<string, string>();
	const tagOf = (identity: string): string => {
		const known = tags.get(identity);
		if (known !== undefined) return known;
		const own = readable(identity);
		const others = [...identities].filter((i) => i !== identity);
		const othersReadable = others.map(readable);
		let n = Math.min(own.length, minTagChars);
		while (n < own.length && othersReadable.some((o) => o.slice(0, n) === own.slice(0, n))) n++;
		let tag = own.slice(0, n);
		// Identities that differ only where they show "?" are numbered apart.
		const twins = [identity, ...others.filter((o) => readable(o) === own)].sort();
		if (twins.length > 1) tag += `#${twins.indexOf(identity) + 1}`;
		tags.set(identity, tag);
		return tag;
	};

	return (identity, name) => {
		const drawn = drawnName(name) || 'Someone';
		if (local.has(identity)) return { name: drawn, tag: null };
		const key = nameKey(drawn);
		const clash = readsAsLabel(key) || [...(holders.get(key) ?? [])].some((i) => i !== identity);
		return { name: drawn, tag: clash ? tagOf(identity) : null };
	};
}
