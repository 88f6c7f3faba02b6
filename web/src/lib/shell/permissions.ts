// Permission checks and requests, the privacy-settings opener and restart,
// each with its fallback when the core's call fails.
import { CommandNames, hasBridge, invoke, shell } from '../bridge';

export type PermissionStatus = 'authorized' | 'not-determined' | 'denied' | 'restricted';
export interface PermissionRequestResult {
	granted: boolean;
	wasGranted: boolean;
	autoRelaunchRecommended: boolean;
}
const NO_GRANT: PermissionRequestResult = { granted: false, wasGranted: false, autoRelaunchRecommended: false };

async function withFallback<T>(what: string, call: () => Promise<T>, fallback: T): Promise<T> {
	if (!hasBridge()) return fallback;
	try {
		return await call();
	} catch (error) {
		console.warn(`permissions: ${what} failed`, error);
		return fallback;
	}
}

export const checkScreenRecording = () => withFallback('check_screen_recording', () => invoke<boolean>(CommandNames.checkScreenRecording), false);
export const requestScreenRecording = () => withFallback('request_screen_recording', () => invoke<PermissionRequestResult>(CommandNames.requestScreenRecording), { ...NO_GRANT });
export const checkMicrophone = () => withFallback('check_microphone', () => invoke<PermissionStatus>(CommandNames.checkMicrophone), 'not-determined' as PermissionStatus);
export const requestMicrophone = () => withFallback('request_microphone', () => invoke<PermissionStatus>(CommandNames.requestMicrophone), 'not-determined' as PermissionStatus);
export const checkCamera = () => withFallback('check_camera', () => invoke<PermissionStatus>(CommandNames.checkCamera), 'not-determined' as PermissionStatus);
export const requestCamera = () => withFallback('request_camera', () => invoke<PermissionStatus>(CommandNames.requestCamera), 'not-determined' as PermissionStatus);
export const checkAccessibility = () => withFallback('check_accessibility', () => invoke<boolean>(CommandNames.checkAccessibility), false);
export const requestAccessibility = () => withFallback('request_accessibility', () => invoke<PermissionRequestResult>(CommandNames.requestAccessibility), { ...NO_GRANT });

export async function ensureCameraPermission(): Promise<PermissionStatus> {
	const status = await checkCamera();
	return status === 'not-determined' ? requestCamera() : status;
}

export type PrivacyPane = 'screenRecording' | 'microphone' | 'camera' | 'accessibility';

const PRIVACY_URLS: Record<PrivacyPane, string> = {
	screenRecording: 'x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture',
	microphone: 'x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone',
	camera: 'x-apple.systempreferences:com.apple.preference.security?Privacy_Camera',
	accessibility: 'x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility'
};

export async function openPrivacySettings(which: PrivacyPane): Promise<void> {
	console.info(`openPrivacySettings(${which}): requesting native settings opener`);
	try {
		const opened = await invoke<boolean>(CommandNames.openPrivacySettings, { which });
		if (opened === true) return;
		console.info(`openPrivacySettings(${which}): native opener returned false, falling back`);
	} catch {
		console.info(`openPrivacySettings(${which}): native opener failed, falling back`);
	}
	try {
		await shell.openUrl(PRIVACY_URLS[which]);
	} catch {
		console.warn(`openPrivacySettings(${which}): failed to open`);
	}
}

export async function restartApp(reason = 'permission-recovery'): Promise<boolean> {
	try {
		await invoke(CommandNames.restartApp, { reason });
		return true;
	} catch {
		console.warn('restartApp: failed to request app restart');
		return false;
	}
}
