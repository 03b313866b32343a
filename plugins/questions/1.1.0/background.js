"use strict";
// "Open questions" 1.1.0 as its bundler emits it (CommonJS, default export): as 1.0.0 it marks the paragraphs of
// yours that end with a question mark; new in this version, when you ask it, it lets the space's AI say in a few
// words what an answer would need, kept as a paragraph of its own under the question.
Object.defineProperty(exports, "__esModule", { value: true });

const isQuestion = (text) => /\?\s*$/.test(String(text));
const ownText = (ctx, key) => {
  const block = ctx.host.block(key);
  return block && ctx.host.isUserOrigin(block.author) ? block.text : null;
};

exports.default = {
  id: "tovrin.questions",
  name: "Open questions",
  version: "1.1.0",
  description: "Marks the paragraphs where you ask a question, so none gets lost.",
  namespace: "questions",
  attributes: [
    { ident: "questions/open", valueType: "bool", cardinality: "one", owner: "tovrin.questions", label: "Question", display: "{label}" },
  ],
  computations: [
    {
      id: "questions.mark",
      version: 1,
      label: "Marks questions",
      on: ["block.created", "block.updated"],
      reads: ["block.text"],
      writes: ["questions/open"],
      load: ownText,
      run(ctx, items) {
        for (const { key, input } of items) ctx.write(key, () => ctx.host.setValue(key, "questions/open", isQuestion(input) ? true : null));
      },
    },
    {
      id: "questions.hint",
      version: 1,
      label: "Says what an answer needs",
      kind: "interactive",
      uses: ["write"],
      callsPerDay: 20,
      blocks: ["under"],
      reads: ["block.text"],
      load: (ctx, key) => {
        const text = ownText(ctx, key);
        return text !== null && isQuestion(text) ? text : null;
      },
      async run(ctx, items) {
        for (const { key, input } of items) {
          const answer = await ctx.ai.structured("what an answer to a question needs", {
            schema: { type: "object", properties: { needs: { type: "string" } }, required: ["needs"] },
            input: String(input),
            maxTokens: 80,
            subjects: [key],
          });
          ctx.write(key, () => ctx.host.writeOwnBlock({ slot: "hint", under: key, text: `Needs: ${answer.needs}` }));
        }
      },
    },
  ],
};
