// Display names are chosen by their owners and carry no authority, yet people
// go by them. So one name must never pass for another: a remote name that
// reads as the local user's own label ("You", "… (you)") or as another
// participant's name is shown with a piece of its owner's identity, as long
// as it takes to tell every such name apart. The gallery, the chat, the
// pointer labels and the consent card all take their names from here.

export interface NamedParticipant {
	identity: string;
	name: string;
	isLocal?: boolean;
}

/** Shows a participant's name: as it is, or told apart from the names it could pass for. */
export type ShownName = (identity: string, name: string) => string;

export const tagSeparator = ' · ';
const minTagChars = 6;

// Letters of other scripts drawn like Latin ones, so "Аnn" in Cyrillic reads
// as "Ann". Not every lookalike there is; the common ones.
const LOOKALIKES: Record<string, string> = {
	а: 'a',
	в: 'b',
	е: 'e',
	ё: 'e',
	к: 'k',
	м: 'm',
	н: 'h',
	о: 'o',
	р: 'p',
	с: 'c',
	т: 't',
	у: 'y',
	х: 'x',
	і: 'i',
	ї: 'i',
	ј: 'j',
	ѕ: 's',
	ԁ: 'd',
	һ: 'h',
	ӏ: 'l',
	ԛ: 'q',
	ԝ: 'w',
	α: 'a',
	β: 'b',
	ε: 'e',
	η: 'n',
	ι: 'i',
	κ: 'k',
	ν: 'v',
	ο: 'o',
	ρ: 'p',
	τ: 't',
	υ: 'u',
	χ: 'x'
};

/** What a name looks like on screen, for comparing: case, width, accents, invisible characters and spacing left out. */
export function nameKey(name: string): string {
	const plain = name
		.normalize('NFKD')
		.replace(/[\p{M}\p{Cf}\u115f\u1160\u3164\uffa0]/gu, '')
		.replace(/[\p{Cc}\p{Z}\u2800]/gu, ' ')
		.toLowerCase();
	let out = '';
	for (const c of plain) out += LOOKALIKES[c] ?? c;
	return out
		.replace(/\s+/g, ' ')
		.replace(/ ?([()]) ?/g, '$1')
		.trim();
}

// The local user's own label: the chat's "You" and the gallery's "… (you)".
const readsAsLocalLabel = (key: string) => key === 'you' || key.endsWith('(you)');

// An identity as text that draws as itself: characters outside a plain set
// show as "?", so two identities cannot look alike through lookalikes.
const readable = (identity: string) => identity.replace(/[^A-Za-z0-9._@-]/g, '?') || '?';

/**
 * The names to show for the participants given (the room's roster, and in
 * the chat every name a message went out under): remote names that could
 * pass for someone else get "<name> · <identity piece>". The local
 * participant's own name is left as it is; callers show their own label.
 */
export function distinctNames(people: readonly NamedParticipant[]): ShownName {
	const local = new Set<string>();
	const identities = new Set<string>();
	const pairs = new Map<string, { identity: string; name: string }>();
	const pairKey = (identity: string, name: string) => JSON.stringify([identity, name]);
	for (const p of people) {
		identities.add(p.identity);
		if (p.isLocal) local.add(p.identity);
		pairs.set(pairKey(p.identity, p.name), { identity: p.identity, name: p.name });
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
	const tagged = (identity: string, name: string) => `${name}${tagSeparator}${tagOf(identity)}`;

	// Which names need telling apart: those that read as the local label or
	// as another identity's name, and then, until nothing changes, those that
	// read as another's told-apart form ("Ann · 3f9a12" typed as a name).
	const namesOf = new Map<string, Set<string>>();
	for (const { identity, name } of pairs.values()) {
		const key = nameKey(name);
		namesOf.set(key, (namesOf.get(key) ?? new Set()).add(identity));
	}
	const clashes = (identity: string, name: string, taggedKeys: Map<string, Set<string>>) => {
		if (local.has(identity)) return false;
		const key = nameKey(name);
		const holders = [...(namesOf.get(key) ?? []), ...(taggedKeys.get(key) ?? [])];
		return readsAsLocalLabel(key) || holders.some((i) => i !== identity);
	};
	const apart = new Set<string>();
	const taggedKeys = new Map<string, Set<string>>();
	for (let round = 0; round <= pairs.size; round++) {
		let grew = false;
		for (const [k, { identity, name }] of pairs) {
			if (apart.has(k) || !clashes(identity, name, taggedKeys)) continue;
			apart.add(k);
			const key = nameKey(tagged(identity, name));
			taggedKeys.set(key, (taggedKeys.get(key) ?? new Set()).add(identity));
			grew = true;
		}
		if (!grew) break;
	}

	return (identity, name) => {
		const k = pairKey(identity, name);
		if (pairs.has(k)) return apart.has(k) ? tagged(identity, name) : name;
		// One not among those given is measured against all of them.
		return clashes(identity, name, taggedKeys) ? tagged(identity, name) : name;
	};
}
