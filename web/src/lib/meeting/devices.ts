// Device preferences shared by the meeting's device picker, the root layout
// and the settings window: the device commands, how a saved id is resolved
// against a list, and the one wording scheme for switch results.
import { CommandNames, hasBridge, invoke } from '../bridge';

export interface DeviceEntry {
	id: string;
	name: string;
}

export interface AudioDeviceLists {
	recording: DeviceEntry[];
	playout: DeviceEntry[];
}

export interface AudioSwitchResult {
	micApplied: boolean;
	speakerApplied: boolean;
	inRoom: boolean;
	micError?: string | null;
	speakerError?: string | null;
}

export interface CameraSwitchResult {
	applied: boolean;
	inRoom: boolean;
}

/** Stands in for a saved device that is not in the list. */
export const MISSING_DEVICE = 'tavix:missing-device';
export const MISSING_DEVICE_TEXT = 'Saved device not connected';

export function resolveSavedDevice(savedId: string | null | undefined, devices: readonly DeviceEntry[]): string {
	if (!savedId) return devices[0]?.id ?? '';
	return devices.some((d) => d.id === savedId) ? savedId : MISSING_DEVICE;
}

function entries(value: unknown): DeviceEntry[] {
	if (!Array.isArray(value)) return [];
	return value
		.filter((d): d is Record<string, unknown> => d !== null && typeof d === 'object' && typeof (d as { id?: unknown }).id === 'string')
		.map((d) => ({ id: d.id as string, name: typeof d.name === 'string' && d.name !== '' ? d.name : (d.id as string) }));
}

export async function listAudioDevices(): Promise<AudioDeviceLists | null> {
	if (!hasBridge()) return null;
	const reply = await invoke<{ recording?: unknown; playout?: unknown }>(CommandNames.listAudioDevices);
	return { recording: entries(reply?.recording), playout: entries(reply?.playout) };
}

export async function setAudioDevices(recordingId: string | null, playoutId: string | null): Promise<AudioSwitchResult | null> {
	if (!hasBridge()) return null;
	return invoke<AudioSwitchResult>(CommandNames.setAudioDevices, { recordingId, playoutId });
}

export function switchFromSilentMic(silentDeviceId: string, deviceId: string): Promise<unknown> {
	return invoke(CommandNames.switchFromSilentMic, { silentDeviceId, deviceId });
}

export async function listCameraDevices(): Promise<DeviceEntry[] | null> {
	if (!hasBridge()) return null;
	return entries(await invoke(CommandNames.listCameraDevices));
}

export async function setCameraDevice(deviceId: string): Promise<CameraSwitchResult | null> {
	if (!hasBridge()) return null;
	return invoke<CameraSwitchResult>(CommandNames.setCameraDevice, { deviceId });
}

export type AudioKind = 'microphone' | 'speaker';

/** The note a switch leaves under its control; null without a result. */
export function switchResultText(kind: AudioKind, result: AudioSwitchResult | null | undefined): string | null {
	if (!result) return null;
	const applied = kind === 'microphone' ? result.micApplied : result.speakerApplied;
	if (applied) return `Switched ${kind}`;
	if (!result.inRoom) return 'Saved — applies when you join a room';
	const error = kind === 'microphone' ? result.micError : result.speakerError;
	if (kind === 'microphone' && error === 'no live microphone track') return 'Saved — microphone isn’t active in this meeting (check mic permission)';
	return `Could not switch ${kind}: ${error || 'unknown error'}`;
}

export function cameraSwitchText(result: CameraSwitchResult | null | undefined): string | null {
	if (!result) return null;
	if (result.applied) return 'Switched camera';
	return result.inRoom ? null : 'Saved — applies when you join a room';
}

export const silentMicOffer = (silentDevice: string, device: string) => `No sound from ${silentDevice} — switch to ${device}?`;
export const silentMicSwitched = (silentDevice: string, device: string) => `No sound from ${silentDevice} — switched to ${device}`;
