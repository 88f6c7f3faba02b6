// The label that names a custom backend server, shared by the main and meeting pages.
import { customServerLabel } from './access-codes';

export interface ServerSettingsView {
	backendUrl?: string | null;
	inviteOrigin?: string | null;
	effectiveBackendUrl?: string | null;
	effectiveInviteOrigin?: string | null;
	backendSource?: string | null;
}

type Listener = (state: { label: string | null }) => void;
let state: { label: string | null } = { label: null };
const listeners = new Set<Listener>();

export const backendLabel = {
	subscribe(run: Listener): () => void {
		listeners.add(run);
		run(state);
		return () => listeners.delete(run);
	},
	get: () => state
};

export function setBackendLabel(view: ServerSettingsView | null | undefined): void {
	state = { label: customServerLabel(view?.effectiveBackendUrl, view?.backendSource) };
	for (const l of [...listeners]) l(state);
}
