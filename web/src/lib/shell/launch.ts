// Launch-location classes, the launch route rule and the relocation texts.
import { CommandNames, invoke } from '../bridge';

export const LAUNCH_LOCATION_CLASSES = ['applications', 'user_applications', 'disk_image', 'translocated', 'other_read_only', 'other', 'unbundled'] as const;
export type LaunchLocationClass = (typeof LAUNCH_LOCATION_CLASSES)[number];

export function isReadOnlyLocation(location: string | null | undefined): boolean {
	return location === 'disk_image' || location === 'translocated' || location === 'other_read_only';
}

export async function launchLocationClass(): Promise<LaunchLocationClass> {
	try {
		const reply = await invoke<unknown>(CommandNames.launchLocationClass);
		return (LAUNCH_LOCATION_CLASSES as readonly unknown[]).includes(reply) ? (reply as LaunchLocationClass) : 'other';
	} catch {
		console.warn('launch: launch_location_class unavailable');
		return 'other';
	}
}

export interface LaunchInputs {
	location: string | null;
	onboardingComplete: boolean;
	hasBridge: boolean;
	permissionsGranted: boolean;
}

export function launchRoute({ location, onboardingComplete, hasBridge, permissionsGranted }: LaunchInputs): string {
	if (location !== null && isReadOnlyLocation(location)) return '/relocate';
	if (!onboardingComplete) return '/onboarding';
	if (!hasBridge) return '/main';
	return permissionsGranted ? '/main' : '/onboarding';
}

export async function openApplicationsFolder(): Promise<void> {
	try {
		await invoke(CommandNames.openApplicationsFolder);
	} catch {
		console.warn('launch: open_applications_folder failed');
	}
}

export async function revealRunningBundle(): Promise<void> {
	try {
		await invoke(CommandNames.revealRunningBundle);
	} catch {
		console.warn('launch: reveal_running_bundle failed');
	}
}

export function relocationText(location: string | null | undefined): { title: string; detail: string; reveal: boolean } {
	const title = 'Move Tavix to Applications';
	if (location === 'disk_image') {
		return {
			title,
			detail: "Tavix is running from the disk image, so it can't update itself. Drag Tavix into your Applications folder, eject the disk image, then open Tavix from Applications.",
			reveal: true
		};
	}
	if (location === 'translocated') {
		return {
			title,
			detail:
				"Tavix is running from a temporary location macOS created for a downloaded app, so it can't update itself. Move Tavix into your Applications folder, then open it from there.",
			reveal: false
		};
	}
	return {
		title,
		detail: "Tavix is running from a read-only location, so it can't update itself. Move Tavix into your Applications folder, then open it from there.",
		reveal: false
	};
}
