// Mounting components in jsdom with Preact's act, so effects and state updates are applied before checks.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

export interface Mounted {
  container: HTMLElement;
  rerender(vnode: ComponentChild): Promise<void>;
  unmount(): Promise<void>;
}

export async function mount(vnode: ComponentChild): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  await act(() => {
    render(vnode, container);
  });
  return {
    container,
    rerender: async (next) => {
      await act(() => {
        render(next, container);
      });
    },
    unmount: async () => {
      await act(() => {
        render(null, container);
      });
      container.remove();
    },
  };
}

// Lets pending promise callbacks run and applies the state they set.
export async function flush(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}
