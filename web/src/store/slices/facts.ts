// Facts and things: setting a fact as the person, asking a computation again, the declared types (read once per
// page life, for the fact tags), the titles of the things whose pages were opened, and the reads of the details pane,
// the entity page and the history views.
import type { AppStore } from './surface';
import { errorMessage, type DetailsApi } from '../model/api';
import { typeFieldFacts } from '../../lib/factDisplay';

const FACT_REFRESH = 200;
const ASKED_REFRESH = 4000;
const KEPT_TITLES = 50;

/** A thing (entity) as the server answers it. */
export interface Entity {
  id: string;
  kind: string;
  label: string | null;
  incoming: { id: string; entity: string; attribute: string; source: string; anchor?: { quote?: string } | null }[];
  mergedInto: string | null;
  deleted: boolean;
}

export const FACTS_MEMBERS = [
  'factTypes', 'typeFields', 'loadFactTypes', 'setFact', 'askAgain', 'entityTitle', 'readFacts', 'readEntity',
  'readEntitiesOfKind', 'mergeEntity', 'readBlockHistory', 'readChanges',
] as const satisfies readonly (keyof FactsSlice)[];

export class FactsSlice {
  /** GET /api/types, once per page life; null until it answered. */
  factTypes: unknown[] | null = null;
  /** For each type's membership attribute, the facts its fields read. */
  typeFields = new Map<string, Set<string>>();
  private typesAsked = false;
  /** The titles of the last things whose answers came, newest last. */
  private titles = new Map<string, string>();

  constructor(
    private readonly app: AppStore,
    private readonly api: DetailsApi,
  ) {}

  loadFactTypes(): void {
    if (this.typesAsked) return;
    this.typesAsked = true;
    this.api.getTypes().then(
      (types) => {
        this.factTypes = Array.isArray(types) ? types : [];
        this.typeFields = typeFieldFacts(this.factTypes);
        this.app.changed();
      },
      () => {
        // Without the types no tag is hidden as redundant.
      },
    );
  }

  /**
   * Sets a fact as the person (null clears theirs): a success toast, the history views read again and the derived
   * data refreshed. A refusal shows the server's message and answers false.
   */
  async setFact(entity: string, attribute: string, value: unknown, success: string): Promise<boolean> {
    try {
      await this.api.postFact({ entity, attribute, value });
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return false;
    }
    this.app.toast(success, 'success');
    this.app.bumpHistory();
    this.app.scheduleRefresh(FACT_REFRESH);
    return true;
  }

  async askAgain(computation: string, key: string, writer: string): Promise<void> {
    try {
      await this.api.askComputationAgain(computation, key);
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    this.app.toast(`Asked ${writer} again`, 'success');
    setTimeout(() => this.app.bumpHistory(), ASKED_REFRESH);
  }

  /** The title of a thing whose page was opened lately: its label, else its id. */
  entityTitle(id: string): string | null {
    return this.titles.get(id) ?? null;
  }

  async readFacts(id: string): Promise<unknown> {
    return this.api.getBlockFacts(id);
  }

  async readEntity(id: string): Promise<Entity> {
    const entity = (await this.api.getEntity(id)) as Entity;
    const title = typeof entity?.label === 'string' && entity.label !== '' ? entity.label : id;
    this.titles.delete(id);
    this.titles.set(id, title);
    while (this.titles.size > KEPT_TITLES) this.titles.delete(this.titles.keys().next().value as string);
    this.app.changed();
    return entity;
  }

  async readEntitiesOfKind(kind: string): Promise<{ id: string; label: string | null }[]> {
    const list = await this.api.listEntities(kind);
    return Array.isArray(list) ? (list as { id: string; label: string | null }[]) : [];
  }

  /** Merges one thing into another; answers the id it now lives on. */
  async mergeEntity(id: string, into: string): Promise<string> {
    const reply = (await this.api.mergeEntity(id, into)) as { into?: unknown } | null;
    this.app.bumpHistory();
    this.app.scheduleRefresh(FACT_REFRESH);
    return typeof reply?.into === 'string' ? reply.into : into;
  }

  async readBlockHistory(id: string): Promise<unknown> {
    return this.api.getBlockHistory(id);
  }

  async readChanges(): Promise<unknown> {
    return this.api.getChanges();
  }
}
