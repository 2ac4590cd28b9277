// This page's one bridge, shared by every screen.
import { installBridge, shellOperations } from "./bridge";

export const bridge = installBridge();
export const shell = shellOperations(bridge);
export const invoke = bridge.invoke.bind(bridge);
export const listen = bridge.listen.bind(bridge);
