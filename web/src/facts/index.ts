// The fact tags draw into the editor's line slot when this module loads.
import { registerEditorSlots } from '../editor/slots';
import { FactTags } from './FactTags';

registerEditorSlots({ factTags: FactTags });

export { FactTags } from './FactTags';
export * from '../lib/factDisplay';
export { GlyphIcon, KindIcon } from './GlyphIcon';
