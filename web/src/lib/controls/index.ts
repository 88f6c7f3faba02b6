export { default as Avatar } from './Avatar.svelte';
export { default as Button } from './Button.svelte';
export { default as Checkbox } from './Checkbox.svelte';
export { default as CloseButton } from './CloseButton.svelte';
export { default as LogoMark } from './LogoMark.svelte';
export { default as Pill } from './Pill.svelte';
export { default as Toast } from './Toast.svelte';
export { default as Wordmark } from './Wordmark.svelte';
