// The context menu: a list of items at the pointer, with at most one open submenu per list. Any press outside,
// the window losing the focus or being resized, and Escape close it.
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ChevronRightIcon } from "./icons";
import { useEscapeLayer } from "./escape";
import { useLatest } from "./Modal";

export interface MenuAction {
  label: string;
  action?: () => void;
  danger?: boolean;
  disabled?: boolean;
  submenu?: MenuItem[];
}

export type MenuItem = "separator" | MenuAction;

export interface MenuRequest {
  x: number;
  y: number;
  items: MenuItem[];
}

// The menu stays at least 4 pixels inside the window; one larger than the window keeps its top left corner
// there.
const EDGE = 4;

export function clampMenu(x: number, y: number, width: number, height: number, viewW: number, viewH: number) {
  return {
    left: Math.max(EDGE, Math.min(x, viewW - width - EDGE)),
    top: Math.max(EDGE, Math.min(y, viewH - height - EDGE)),
  };
}

export interface MenuListProps {
  items: MenuItem[];
  x: number;
  y: number;
  onClose: () => void;
}

export function MenuList({ items, x, y, onClose }: MenuListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const [open, setOpen] = useState<{ index: number; x: number; y: number } | null>(null);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const rect = element.getBoundingClientRect();
    setPosition(clampMenu(x, y, rect.width, rect.height, window.innerWidth, window.innerHeight));
  }, [x, y]);

  return (
    <div
      ref={box}
      class="menu"
      role="menu"
      style={{ left: `${position.left}px`, top: `${position.top}px` }}
      onMouseDown={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.preventDefault()}
    >
      {items.map((item, index) => {
        if (item === "separator") return <div class="menu-sep" key={index} />;
        const hasSubmenu = item.submenu !== undefined;
        return (
          <button
            key={index}
            type="button"
            role="menuitem"
            class={item.danger ? "menu-item danger" : "menu-item"}
            disabled={item.disabled}
            onMouseEnter={(event) => {
              if (!hasSubmenu) {
                setOpen(null);
                return;
              }
              const rect = event.currentTarget.getBoundingClientRect();
              setOpen({ index, x: rect.right - 2, y: rect.top - 5 });
            }}
            onClick={() => {
              if (hasSubmenu) return;
              onClose();
              item.action?.();
            }}
          >
            <span>{item.label}</span>
            {hasSubmenu ? <ChevronRightIcon size={12} /> : null}
          </button>
        );
      })}
      {open !== null && typeof items[open.index] === "object" ? (
        <MenuList
          items={(items[open.index] as MenuAction).submenu ?? []}
          x={open.x}
          y={open.y}
          onClose={onClose}
        />
      ) : null}
    </div>
  );
}

export interface ContextMenuProps {
  menu: MenuRequest;
  onClose: () => void;
}

export function ContextMenu({ menu, onClose }: ContextMenuProps) {
  const close = useLatest(onClose);
  // Escape closes the menu, and only the menu when it was opened over a dialog.
  useEscapeLayer(close);
  useEffect(() => {
    const onPress = () => close.current();
    window.addEventListener("mousedown", onPress);
    window.addEventListener("blur", onPress);
    window.addEventListener("resize", onPress);
    return () => {
      window.removeEventListener("mousedown", onPress);
      window.removeEventListener("blur", onPress);
      window.removeEventListener("resize", onPress);
    };
  }, []);
  return createPortal(<MenuList items={menu.items} x={menu.x} y={menu.y} onClose={onClose} />, document.body);
}
