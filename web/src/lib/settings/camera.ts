// Camera policies, capture presets and capture modes.
import { CommandNames, hasBridge, invoke } from '../bridge';

export const CAMERA_PRESETS = [
	{ id: 'auto', width: 0, height: 0, label: 'Auto (best)' },
	{ id: '480p', width: 640, height: 480, label: '480p' },
	{ id: '720p', width: 1280, height: 720, label: '720p' },
	{ id: '1080p', width: 1920, height: 1080, label: '1080p' },
	{ id: '4k', width: 3840, height: 2160, label: '4K (2160p)' }
] as const;

export const FRAME_RATE_CHOICES = [15, 30, 60] as const;

export interface CameraCaptureMode {
	width: number;
	height: number;
	frameRateNumerator: number;
	frameRateDenominator: number;
}

export function cameraPreviewPolicy({ publishing, intended }: { publishing: boolean; intended: boolean }) {
	return { activate: publishing, acquirePreview: publishing || intended };
}

export function cameraLeavePolicy({ stillJoined }: { stillJoined: boolean }) {
	return { releaseSelfViewPreview: true, stopCameraPublish: !stillJoined };
}

export function modeFrameRate(mode: CameraCaptureMode): number {
	if (mode.frameRateDenominator === 0) return 0;
	return Math.round((mode.frameRateNumerator / mode.frameRateDenominator) * 10) / 10;
}

export function hasResolution(modes: readonly CameraCaptureMode[], width: number, height: number): boolean {
	return modes.some((m) => m.width === width && m.height === height);
}

export function hasMode(modes: readonly CameraCaptureMode[], width: number, height: number, fps: number): boolean {
	return modes.some((m) => m.width === width && m.height === height && Math.round(modeFrameRate(m)) === fps);
}

export async function listCameraModes(deviceId: string | null): Promise<CameraCaptureMode[] | null> {
	if (!hasBridge()) return null;
	return invoke<CameraCaptureMode[]>(CommandNames.listCameraModes, { preferredDeviceId: deviceId ?? null });
}

export async function setCameraPrefs(width: number, height: number, frameRate: number): Promise<unknown> {
	if (!hasBridge()) return null;
	return invoke(CommandNames.setCameraPrefs, { width, height, frameRate });
}
