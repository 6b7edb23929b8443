// A line of text that the layout may cut short with an ellipsis. While it is cut, the pointer on it shows the
// whole text as a tooltip; a line shown whole has none, as a desktop's file views do. Whether it is cut is read
// as the pointer comes onto it, so the layout of that moment counts (window size, sidebar, font).
export interface CutTextProps {
  text: string;
  class: string;
}

export function CutText({ text, class: className }: CutTextProps) {
  return (
    <div
      class={className}
      onMouseEnter={(event) => {
        const line = event.currentTarget;
        if (line.scrollWidth > line.clientWidth) line.title = text;
        else line.removeAttribute("title");
      }}
    >
      {text}
    </div>
  );
}
