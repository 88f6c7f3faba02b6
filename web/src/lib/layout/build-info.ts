// Build information, read once per page with `get_build_info` and shared by
// the root layout (status bar) and the feedback entry points.
import { CommandNames, hasBridge, invoke } from '../bridge';

export interface FeedbackBuildSettings {
	publishableKey: string;
	origin: string;
	privacyUrl: string;
}

export interface BuildInfo {
	version: string;
	commit: string;
	buildDate: string;
	isReleaseBuild: boolean;
	cockpitPrivileged: boolean;
	bundleIdentifier: string;
	/** The feedback service settings this build carries; empty key when none. */
	feedback: FeedbackBuildSettings;
}

export const DEFAULT_BUILD_INFO: Readonly<BuildInfo> = Object.freeze({
	version: '0.1.0',
	commit: 'dev',
	buildDate: 'dev',
	isReleaseBuild: false,
	cockpitPrivileged: false,
	bundleIdentifier: 'app.tavix.placeholder',
	feedback: Object.freeze({ publishableKey: '', origin: '', privacyUrl: '' })
});

const str = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

export function parseBuildInfo(reply: unknown): BuildInfo {
	const r = reply !== null && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
	const f = r.feedback !== null && typeof r.feedback === 'object' ? (r.feedback as Record<string, unknown>) : {};
	const d = DEFAULT_BUILD_INFO;
	return {
		version: str(r.version, d.version),
		commit: str(r.commit, d.commit),
		buildDate: str(r.buildDate, d.buildDate),
		isReleaseBuild: bool(r.isReleaseBuild, d.isReleaseBuild),
		cockpitPrivileged: bool(r.cockpitPrivileged, d.cockpitPrivileged),
		bundleIdentifier: str(r.bundleIdentifier, d.bundleIdentifier),
		feedback: {
			publishableKey: str(f.publishableKey, ''),
			origin: str(f.origin, ''),
			privacyUrl: str(f.privacyUrl, '')
		}
	};
}

let pending: Promise<BuildInfo> | null = null;

/** The build information; rejects when the core cannot answer (callers keep the defaults). */
export function loadBuildInfo(): Promise<BuildInfo> {
	if (!hasBridge()) return Promise.reject(new Error('no desktop bridge'));
	if (!pending) {
		pending = invoke<unknown>(CommandNames.getBuildInfo).then(parseBuildInfo);
		pending.catch(() => {
			pending = null;
		});
	}
	return pending;
}
