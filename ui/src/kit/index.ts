// The shared components every view is built from.
export * from "./icons";
export { Modal, InputDialog, ConfirmDialog, NoticeDialog } from "./Modal";
export type { ModalProps, InputDialogProps, ConfirmDialogProps, NoticeDialogProps } from "./Modal";
export { ContextMenu, MenuList } from "./ContextMenu";
export type { MenuItem, MenuAction, MenuRequest } from "./ContextMenu";
export { PromptDialog } from "./PromptDialog";
export { PortField } from "./PortField";
export type { PortFieldProps } from "./PortField";
export { CutText } from "./CutText";
export type { CutTextProps } from "./CutText";
