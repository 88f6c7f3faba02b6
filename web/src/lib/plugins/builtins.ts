// The bundle texts compiled into the front end, in their listing order. The
// built-in Reactions and Timer plug-ins join this list with their own code.
export const builtinBundles: readonly string[] = [];
