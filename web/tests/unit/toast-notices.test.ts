import { describe, expect, it, vi } from 'vitest';
import { ToastHost, installerDownloadUrl, shareErrorView, updateToastContent } from '../../src/lib/toast/notices';

function host(owned: string | null = null, shownName?: (identity: string, name: string) => string) {
	let now = 0;
	const timers: { at: number; run: () => void; id: number }[] = [];
	let nextId = 1;
	const deps = {
		clearSavedMic: vi.fn(),
		clearSavedSpeaker: vi.fn(),
		switchFromSilentMic: vi.fn((_a: unknown, _b: unknown) => Promise.resolve<unknown>(null)),
		openAccessibilitySettings: vi.fn(),
		openScreenRecordingSettings: vi.fn(),
		meetingOwnedRoom: () => owned,
		shownName,
		timers: {
			setTimeout: (run: () => void, ms: number) => {
				const id = nextId++;
				timers.push({ at: now + ms, run, id });
				return id;
			},
			clearTimeout: (id: unknown) => {
				const i = timers.findIndex((t) => t.id === id);
				if (i >= 0) timers.splice(i, 1);
			}
		}
	};
	const h = new ToastHost(deps);
	const advance = (ms: number) => {
		now += ms;
		for (const t of timers.filter((t) => t.at <= now)) {
			timers.splice(timers.indexOf(t), 1);
			t.run();
		}
	};
	return { h, deps, advance, message: () => h.toast?.message ?? null };
}

describe('transient toast', () => {
	it('names the participant whose windows are held back as the views draw the name, told apart by the room', () => {
		const notice = { kind: 'remoteWindowLimit', ownerIdentity: 'mallory', ownerName: '\u202eAnn', limit: 8, message: '\u202eAnn is sharing more than 8 windows; only 8 are shown' };
		const alone = host();
		alone.h.onResilience(notice);
		expect(alone.message()).toBe('Ann is sharing more than 8 windows; only 8 are shown');
		const inRoom = host(null, (identity, name) => `${name.replace('\u202e', '')} · ${identity}`);
		inRoom.h.onResilience(notice);
		expect(inRoom.message()).toBe('Ann · mallory is sharing more than 8 windows; only 8 are shown');
		inRoom.h.onResilience({ kind: 'remoteWindowLimit', limit: 16, message: 'More than 16 windows are shared in this meeting; only 16 are shown' });
		expect(inRoom.message()).toBe('More than 16 windows are shared in this meeting; only 16 are shown');
	});

	it('an auto toast shown 3 s after another restarts the 4 s timer', () => {
		const { h, advance, message } = host();
		h.onResilience({ kind: 'reconnected', message: 'Back online' });
		advance(3000);
		h.onResilience({ kind: 'micDeviceFailed', message: 'Mic gone' });
		advance(3000);
		expect(message()).toBe('Mic gone');
		advance(1000);
		expect(message()).toBeNull();
	});

	it('auto toasts are dismissible; staying ones only when they say so', () => {
		const { h } = host();
		h.onResilience({ kind: 'reconnecting' });
		expect(h.toast).toMatchObject({ variant: 'degraded', message: 'Reconnecting…', dismissible: false });
		h.onResilience({ kind: 'speakerDeviceChanged', deviceName: 'Desk', usingDefault: false });
		expect(h.toast).toMatchObject({ variant: 'reconnected', message: 'Switched speakers to Desk', dismissible: true });
	});

	it('reconnectAbandoned hides only the reconnecting toast', () => {
		const { h, message } = host();
		h.onResilience({ kind: 'sharePublicationRepairRestored', windowId: 7 });
		h.onResilience({ kind: 'reconnectAbandoned' });
		expect(message()).toBe('Shared window restored');
		h.onResilience({ kind: 'reconnecting' });
		h.onResilience({ kind: 'reconnectAbandoned' });
		expect(message()).toBeNull();
	});

	it('a repair cancelled for another window leaves the restoring toast; for the same one hides it', () => {
		const { h, message } = host();
		h.onResilience({ kind: 'sharePublicationRepairRecovering', windowId: 7 });
		h.onResilience({ kind: 'sharePublicationRepairCancelled', windowId: 8 });
		expect(message()).toBe('Restoring shared window…');
		h.onResilience({ kind: 'sharePublicationRepairCancelled', windowId: 7 });
		expect(message()).toBeNull();
	});

	it('clears a saved device preference only when the core fell back to the default', () => {
		const { h, deps, message } = host();
		h.onResilience({ kind: 'micDeviceChanged', deviceName: 'USB', usingDefault: false });
		expect(deps.clearSavedMic).not.toHaveBeenCalled();
		h.onResilience({ kind: 'micDeviceChanged', deviceName: 'Built-in', usingDefault: true });
		expect(deps.clearSavedMic).toHaveBeenCalledTimes(1);
		expect(message()).toBe('Switched to Built-in');
		h.onResilience({ kind: 'speakerDeviceChanged', deviceName: 'Built-in', usingDefault: true });
		expect(deps.clearSavedSpeaker).toHaveBeenCalledTimes(1);
	});

	it('the silent-mic offer switches through the core and reports a failure', async () => {
		const { h, deps, message } = host();
		h.onResilience({ kind: 'micSilentOffer', silentDevice: 'Headset', deviceName: 'Built-in', silentDeviceId: 's1', deviceId: 'd2' });
		expect(h.toast).toMatchObject({ message: 'No sound from Headset — switch to Built-in?', dismissible: true, actionLabel: 'Switch' });
		deps.switchFromSilentMic.mockReturnValueOnce(Promise.reject('device busy'));
		h.toast!.action!();
		expect(message()).toBeNull();
		expect(deps.switchFromSilentMic).toHaveBeenCalledWith('s1', 'd2');
		await Promise.resolve();
		await Promise.resolve();
		expect(message()).toBe('Could not switch microphone: device busy');
	});

	it('shows an unexpected connection loss, but not the one the meeting page handles', () => {
		const { h, message } = host('design-review');
		h.onRoomLeft({ roomName: 'design-review', connectionLost: true });
		expect(message()).toBeNull();
		h.onRoomLeft({ roomName: 'other', connectionLost: false });
		expect(message()).toBeNull();
		h.onRoomLeft({ roomName: 'other', connectionLost: true });
		expect(message()).toBe('Disconnected — connection lost');
	});

	it('opens the accessibility settings once per page for repeated denials', () => {
		const { h, deps, message } = host();
		h.onRemoteControlStatus({ status: 'accessibilityDenied', message: 'Allow accessibility' });
		h.onRemoteControlStatus({ status: 'accessibilityDenied', message: 'Allow accessibility' });
		expect(deps.openAccessibilitySettings).toHaveBeenCalledTimes(1);
		expect(message()).toBe('Allow accessibility');
		h.onRemoteControlStatus({ status: 'granted', message: 'ignored' });
		expect(message()).toBe('Allow accessibility');
	});

	it('shows share errors only for a share that was starting', () => {
		const { h, deps, message } = host();
		h.onShareError({ windowId: 1, wasStarting: false, error: { kind: 'notInRoom' } });
		expect(message()).toBeNull();
		h.onShareError({ windowId: 1, wasStarting: true, error: { kind: 'permissionDenied' } });
		expect(deps.openScreenRecordingSettings).toHaveBeenCalledTimes(1);
		expect(h.toast).toMatchObject({ variant: 'degraded', dismissible: true });
	});
});

describe('share error texts', () => {
	it.each([
		[{ kind: 'tooManyShares' }, 'You can share up to 4 windows - stop one before sharing another'],
		[{ kind: 'tooManyShares', message: 6 }, 'You can share up to 6 windows - stop one before sharing another'],
		[{ kind: 'tooManyShares', message: Number.NaN }, 'You can share up to 4 windows - stop one before sharing another'],
		['capture pipe broke', 'Could not share window - capture pipe broke'],
		[42, 'Could not share that window'],
		[{ kind: 'notInRoom', message: 'x' }, 'Join a room before sharing a window'],
		[{ kind: 'windowCaptureExcluded' }, "That window's app blocks screen sharing"],
		[{ kind: 'roomConnect', message: '  timeout  ' }, 'Could not connect to the room - timeout'],
		[{ kind: 'roomConnect', message: '   ' }, 'Could not connect to the room'],
		[{ kind: 'capture', message: 'x: Windows display-region capture could not maintain the GPU ROI path' }, 'Tavix View GPU capture could not start safely'],
		[{ kind: 'capture', message: 'no frames' }, 'Could not capture that window - no frames'],
		[{ kind: 'camera' }, 'Camera is unavailable'],
		[{ kind: 'unknown', message: 'odd' }, 'Could not share window - odd'],
		[{ message: 'no kind' }, 'Could not share that window']
	])('%j', (error, text) => {
		expect(shareErrorView(error).text).toBe(text);
	});
});

describe('update toast content', () => {
	it('follows the update state', () => {
		expect(updateToastContent({ kind: 'idle' }, false)).toBeNull();
		expect(updateToastContent({ kind: 'downloading' }, false)).toEqual({ variant: 'info', message: 'Updating Tavix…', dismissible: false });
		expect(updateToastContent({ kind: 'available', version: '2.1.0' }, false)).toMatchObject({
			message: 'Update 2.1.0 ready — restart to install',
			actionLabel: 'Restart now',
			action: 'install'
		});
		expect(updateToastContent({ kind: 'available' }, true)).toMatchObject({
			message: 'Update ready — move Tavix to Applications to install',
			actionLabel: 'Open Applications'
		});
		expect(updateToastContent({ kind: 'failed', message: "This update isn't compatible with this device", recovery: 'download-installer' }, false)).toMatchObject({
			variant: 'degraded',
			message: "This update isn't compatible with this device",
			actionLabel: 'Download installer'
		});
		expect(updateToastContent({ kind: 'failed', message: 'boom' }, false)).toEqual({ variant: 'degraded', message: 'Update check failed: boom', dismissible: true });
	});

	it('sends each platform to its own installer', () => {
		expect(installerDownloadUrl('windows', 'https://site.test/')).toBe('https://site.test/api/download?platform=windows');
		expect(installerDownloadUrl('macos', 'https://site.test')).toBe('https://site.test/api/download?platform=macos');
		expect(installerDownloadUrl('other', 'https://site.test')).toBe('https://site.test/api/download?platform=linux');
	});
});
