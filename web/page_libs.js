// The page's libraries, bundled into one script at build time (esbuild) and
// served at /libs.js: the Markdown reader, the HTML sanitizer and the code
// highlighter with its common languages.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/common";

window.QuillonLibs = { MarkdownIt, DOMPurify, hljs };
