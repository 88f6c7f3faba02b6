import { describe, expect, it } from 'vitest';
import { continuesPrevious, messageTime, nameLine, parseComposer, suggestCommands } from '../../src/lib/chat/composer';
import type { ChatMessage } from '../../src/lib/chat/service';

const bad = 'Messages are up to 2000 characters of plain text.';

describe('the composer', () => {
	it.each([
		['', { kind: 'empty' }],
		['hello', { kind: 'message', text: 'hello' }],
		['a\r\nb\rc', { kind: 'message', text: 'a\nb\nc' }],
		['//hello', { kind: 'message', text: '/hello' }],
		['//', { kind: 'message', text: '/' }],
		['/', { kind: 'message', text: '/' }],
		['/ hi', { kind: 'message', text: '/ hi' }],
		['x'.repeat(2000), { kind: 'message', text: 'x'.repeat(2000) }],
		['x'.repeat(2001), { kind: 'invalid', message: bad }],
		[`//${'x'.repeat(2000)}`, { kind: 'invalid', message: bad }],
		['a\u202eb', { kind: 'invalid', message: bad }],
		['/timer', { kind: 'command', name: 'timer', args: '' }],
		['/timer   5m\tstand up  ', { kind: 'command', name: 'timer', args: '5m stand up' }],
		['/timer\n5m', { kind: 'command', name: 'timer', args: '5m' }],
		['/Hello', { kind: 'invalid-command', name: 'Hello' }],
		['/9lives', { kind: 'invalid-command', name: '9lives' }],
		[`/timer ${'x'.repeat(500)}`, { kind: 'command', name: 'timer', args: 'x'.repeat(500) }],
		[`/timer ${'x'.repeat(501)}`, { kind: 'invalid', message: 'Command text is up to 500 characters.' }],
		['/timer 5m \u2066x', { kind: 'invalid', message: 'Commands take plain text only.' }]
	])('reads %j', (text, parsed) => {
		expect(parseComposer(text)).toEqual(parsed);
	});

	const commands = [{ name: 'timer' }, { name: 'poll' }, { name: 'tip-jar' }, { name: 'p2' }];
	it.each([
		['/', ['p2', 'poll', 'timer', 'tip-jar']],
		['  /ti', ['timer', 'tip-jar']],
		['/tip-', ['tip-jar']],
		['/timer', ['timer']],
		['/timer ', []],
		['/T', []],
		['x/ti', []],
		['/zz', []]
	])('suggests for %j', (text, names) => {
		expect(suggestCommands(text, commands).map((c) => c.name)).toEqual(names);
	});
});

describe('message grouping', () => {
	const m = (over: Partial<ChatMessage>): ChatMessage => ({
		id: 'x',
		text: 't',
		t: 0,
		sender: { identity: 'ann', name: 'Ann' },
		self: false,
		relayed: false,
		relayedBy: null,
		via: null,
		local: false,
		...over
	});
	const timer = { id: 'tavix.timer', name: 'Timer' };
	it.each([
		['the same sender within two minutes', m({}), m({ t: 119999 }), true],
		['two minutes apart', m({}), m({ t: 120000 }), false],
		['another sender', m({}), m({ sender: { identity: 'bob', name: 'Ann' } }), false],
		['a post after the sender’s own message', m({}), m({ via: timer }), false],
		['a private answer after a post of the same plug-in', m({ via: timer }), m({ via: timer, local: true }), false],
		['two posts of one plug-in', m({ via: timer }), m({ via: timer, t: 5 }), true],
		['an entry relayed in the sender’s name after their own message', m({}), m({ relayed: true, relayedBy: { identity: 'cy', name: 'Cy' } }), false]
	])('%s', (_what, prev, next, continues) => {
		expect(continuesPrevious(prev, next)).toBe(continues);
	});
	it.each([
		['the user’s own', m({ self: true }), 'You'],
		['someone’s', m({}), 'Ann'],
		['a relayed entry', m({ relayed: true, relayedBy: { identity: 'cy', name: 'Cy' } }), 'Ann (relayed by Cy)'],
		['a relayed entry without names', m({ sender: { identity: 'x', name: ' ' }, relayed: true, relayedBy: { identity: 'cy', name: '' } }), 'Someone (relayed by someone)']
	])('names %s', (_what, message, line) => {
		expect(nameLine(message)).toBe(line);
	});
});

describe('message times', () => {
	const at = (d: number, h: number, m: number) => new Date(2026, 11, d, h, m).getTime();
	it.each([
		['the same day', at(20, 9, 5), at(20, 23, 59), '9:05 AM'],
		['just before midnight, read just after it', at(19, 23, 58), at(20, 0, 1), 'Dec 19, 11:58 PM'],
		['another month', new Date(2026, 0, 3, 14, 30).getTime(), at(20, 12, 0), 'Jan 3, 2:30 PM']
	])('%s', (_what, t, now, text) => {
		expect(messageTime(t, now, 'en-US')).toBe(text);
	});
});
