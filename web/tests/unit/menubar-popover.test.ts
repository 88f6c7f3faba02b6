import { describe, expect, it } from 'vitest';
import type { RoomRecord } from '../../src/lib/rooms/rooms';
import { applyPresence, inviteLineText, invitePlan, inviteStatusAfterCopy, roomLabel } from '../../src/routes/menubar-popover/popover';

const inRoom = { room: 'a', roster: [{ identity: 'x' }] };

describe('menubar popover state', () => {
	it.each([
		['a roster names its room', inRoom, { roomName: 'b', participants: [{ identity: 'y' }] }, { room: 'b', roster: [{ identity: 'y' }] }],
		['an empty list for the current room ends it', inRoom, { roomName: 'a', participants: [] }, { room: null, roster: [] }],
		['an empty list for another room changes nothing', inRoom, { roomName: 'b', participants: [] }, inRoom],
		['a payload without a room changes nothing', inRoom, { participants: [{ identity: 'y' }] }, inRoom],
		['garbage changes nothing', inRoom, 'nonsense', inRoom]
	])('%s', (_name, state, payload, expected) => {
		expect(applyPresence(state, payload)).toEqual(expected);
	});

	it('plans the invite from the room record', () => {
		const base = { id: 'id', createdAtMs: 1, open: true };
		const rooms: RoomRecord[] = [
			{ ...base, name: 'abc-defg-hij', accessCode: 'abc-defg-hij', displayName: 'Design' },
			{ ...base, name: 'broken', slug: 'b-slug', accessCode: null }
		];
		expect(invitePlan(null, rooms)).toEqual({ kind: 'none' });
		expect(invitePlan('missing', rooms)).toEqual({ kind: 'repair' });
		expect(invitePlan('b-slug', rooms)).toEqual({ kind: 'repair' });
		const plan = invitePlan('abc-defg-hij', rooms);
		expect(plan.kind).toBe('copy');
		expect(roomLabel('abc-defg-hij', rooms)).toBe('Design');
		expect(roomLabel('missing', rooms)).toBe('Tavix meeting');
	});

	it('words the invite line', () => {
		expect(inviteLineText(inviteStatusAfterCopy('https://x/y', true))).toBe('Invite link copied to clipboard:\nhttps://x/y');
		expect(inviteLineText(inviteStatusAfterCopy('https://x/y', false))).toBe('Could not copy invite link');
	});
});
