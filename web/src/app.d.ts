// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	namespace App {}
	interface Window {
		/** Installed by the root layout: in-page navigation for the core. */
		__tavixNavigate?: (route: string) => Promise<void>;
		/** Set by the mock bridge in page tests and by the shell's bootstrap. */
		__TAVIX_BRIDGE__?: import('$lib/bridge/transport').BridgeTransport;
		__TAVIX_INTERNALS__?: { windowLabel: string };
		qt?: { webChannelTransport?: unknown };
	}
}

export {};
