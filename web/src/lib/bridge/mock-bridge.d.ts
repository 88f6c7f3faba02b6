export interface MockBus {
	windows: { label: string; deliver(name: string, payload: unknown): void }[];
}
export interface MockBridge {
	calls: { name: string; args: Record<string, unknown> }[];
	listening: Set<string>;
	bus: MockBus;
	emit(name: string, payload?: unknown): void;
	reply(name: string, fn: (args: Record<string, unknown>) => unknown): void;
	replyBytes(name: string, fn: () => Uint8Array | ArrayBuffer): void;
	callsOf(name: string): Record<string, unknown>[];
	pending(): number;
}
export function installMockBridge(target: object, options?: { label?: string; replies?: Record<string, unknown>; bus?: MockBus; latencyMs?: number }): MockBridge;
